/*
 * Turns each described member into three closures, for decoding, validating and encoding, so that
 * one Describe() serves all three directions. BindJson checks the nesting, parses, decodes into
 * the target and then validates it. Decoding stops at the first error, while validation walks on
 * through the fields and reports the failures together. The templates decode, validateValue and
 * encode choose a branch by type at compile time, recurse through optionals, lists and string
 * maps, and go back to Schema for nested records.
 */
#pragma once
// Request records described once, field by field, for both decoding from JSON
// (member names matched without regard to case, unknown members ignored) and
// validation by rules: "required", "omitempty", "dive", "uuid", "min=N",
// "max=N", "oneof=a b c" and rules registered at start-up (RegisterRule).
// On a std::optional member "required" and "omitempty" ask whether the member
// was given (null counts as absent); the other rules judge the value it holds.
//
//   struct NewGroup {
//     std::string name;
//     static const Schema<NewGroup>& Describe() {
//       static const auto s =
//           Schema<NewGroup>("NewGroup").Field("Name", "name", &NewGroup::name, "required");
//       return s;
//     }
//   };
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/json.hpp"

namespace tavri::toolkit::http {

// What a rule sees of a value.
struct FieldValue {
  // The kind tells which of the members below carries the value; the others keep their defaults.
  // Records stay kOther.
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kList, kOther };
  Kind kind = Kind::kOther;
  // A view into the string being validated, so a rule must not keep it after it returns.
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::size_t len = 0;  // elements of a list
};

// Registers a rule by name (start-up only); it returns true when the value passes.
void RegisterRule(const std::string& name, std::function<bool(const FieldValue&)> rule);

namespace detail {

struct Failure {
  std::string ns;     // "NewGroup.Name"
  std::string field;  // "Name"
  std::string tag;    // "required"
};
using Failures = std::vector<Failure>;

std::vector<std::string> splitRules(const std::string& rules);
// Runs one built-in or registered rule; unknown rules fail.
bool checkRule(const std::string& rule, const FieldValue& v);
bool isEmpty(const FieldValue& v);
Error decodeError(const nlohmann::json& j, const std::string& where, const char* want);
Error failuresToError(const Failures& f);
const nlohmann::json* findFold(const nlohmann::json& obj, const std::string& name);

// A type is a record when T::Describe() compiles; otherwise the specialisation below drops out and
// this false case remains.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::Describe())>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
// Matches only maps with std::string keys and the default comparator and allocator.
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Declared ahead of Schema because its closures call these three, while their bodies call back
// into T::Describe().
template <class T>
Error decode(const nlohmann::json& j, T& out, const std::string& where);
template <class T>
void validateValue(const T& v, const std::vector<std::string>& rules, std::size_t from,
                   const std::string& ns, const std::string& field, Failures& out);
template <class T>
nlohmann::ordered_json encode(const T& v);

// The order of the branches matters: bool is also an integral type, so it must be tested before
// the integers or a flag would be judged as a number.
template <class T>
FieldValue view(const T& v) {
  FieldValue fv;
  if constexpr (std::is_same_v<T, std::string>) {
    fv.kind = FieldValue::Kind::kText;
    fv.text = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    fv.kind = FieldValue::Kind::kBool;
    fv.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    fv.kind = FieldValue::Kind::kSigned;
    fv.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    fv.kind = FieldValue::Kind::kUnsigned;
    fv.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    fv.kind = FieldValue::Kind::kFloat;
    fv.f = v;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    fv.kind = FieldValue::Kind::kList;
    fv.len = v.size();
  }
  return fv;
}

}  // namespace detail

// Fields keep the order in which they were added, which is also the order of decoding, of reported
// failures and of members in the encoded object.
template <class R>
class Schema {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}

  // This overload lets a chain that starts from a temporary be moved into the final schema; the
  // other one extends a named schema in place.
  template <class T>
  Schema&& Field(std::string go_name, std::string json_name, T R::*member,
                 std::string rules = "") && {
    add(std::move(go_name), std::move(json_name), member, std::move(rules));
    return std::move(*this);
  }
  template <class T>
  Schema& Field(std::string go_name, std::string json_name, T R::*member,
                std::string rules = "") & {
    add(std::move(go_name), std::move(json_name), member, std::move(rules));
    return *this;
  }

  const std::string& Name() const { return name_; }

  // `where` names the value in errors (the record's name at the top level).
  Error Decode(const nlohmann::json& j, R& out, const std::string& where = "") const {
    const std::string at = where.empty() ? name_ : where;
    if (!j.is_object()) return detail::decodeError(j, at, "object");
    for (const auto& f : fields_) {
      const nlohmann::json* member = detail::findFold(j, f.json_name);
      // An absent member leaves the record's value as it was, so defaults set in the struct
      // survive. Absence shows up only later, if a rule such as "required" rejects the value.
      if (!member) continue;
      // Fields before the failing one have already been written, so after an error the record may
      // be partly filled.
      if (Error err = f.decode(*member, out, at + "." + f.json_name)) return err;
    }
    return {};
  }

  void Validate(const R& r, const std::string& ns, detail::Failures& out) const {
    for (const auto& f : fields_) f.validate(r, ns, out);
  }

  nlohmann::ordered_json Encode(const R& r) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : fields_) j[f.json_name] = f.encode(r);
    return j;
  }

 private:
  struct FieldDesc {
    std::string json_name;
    std::function<Error(const nlohmann::json&, R&, const std::string&)> decode;
    std::function<void(const R&, const std::string&, detail::Failures&)> validate;
    std::function<nlohmann::ordered_json(const R&)> encode;
  };

  template <class T>
  void add(std::string go_name, std::string json_name, T R::*member, std::string rules) {
    FieldDesc d;
    d.json_name = json_name;
    // The closure captures the pointer to member, not an object, so the same schema works on any R
    // handed to it.
    d.decode = [member](const nlohmann::json& j, R& r, const std::string& where) {
      return detail::decode(j, r.*member, where);
    };
    // Rules are split once, when the schema is built, not on each validation.
    auto parsed = detail::splitRules(rules);
    d.validate = [member, go_name, parsed](const R& r, const std::string& ns,
                                           detail::Failures& out) {
      // Validation paths use go_name while decode paths use json_name: the same member is
      // "NewGroup.Name" in one and "NewGroup.name" in the other.
      detail::validateValue(r.*member, parsed, 0, ns + "." + go_name, go_name, out);
    };
    d.encode = [member](const R& r) { return detail::encode(r.*member); };
    fields_.push_back(std::move(d));
  }

  std::string name_;
  std::vector<FieldDesc> fields_;
};

namespace detail {

template <class T>
Error decode(const nlohmann::json& j, T& out, const std::string& where) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    // Decoding into a separate value means a failure leaves the optional as it was.
    typename T::value_type inner{};
    if (Error e = decode(j, inner, where)) return e;
    out = std::move(inner);
    return {};
  } else {
    // null leaves a plain value as it was, as an absent member does.
    if (j.is_null()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return decodeError(j, where, "text");
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return decodeError(j, where, "flag");
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_integer() || j.is_number_unsigned()) {
        // is_number_integer is true for unsigned numbers as well, so they are split off here: a
        // value above the int64 maximum would not survive the signed read below.
        if (j.is_number_unsigned()) {
          auto v = j.get<std::uint64_t>();
          if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return decodeError(j, where, "integer in range");
          out = static_cast<T>(v);
        } else {
          auto v = j.get<std::int64_t>();
          // For an unsigned T the minimum is 0, so -1 is refused here. The upper bound is compared
          // as unsigned because the uint64 maximum does not fit an int64; for an int8 member, 127
          // passes and 128 does not.
          if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
              (v > 0 && static_cast<std::uint64_t>(v) >
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
            return decodeError(j, where, "integer in range");
          }
          out = static_cast<T>(v);
        }
      } else {
        // A number written with a fraction or exponent parses as floating point, so 1.0 is refused
        // for an integer member.
        return decodeError(j, where, "integer");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return decodeError(j, where, "number");
      out = j.get<T>();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      out = j;
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      // The value crosses between the two JSON types as text. Its members arrive in the sorted
      // order nlohmann::json keeps, not the order of the request.
      out = nlohmann::ordered_json::parse(json::Dump(j));
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return decodeError(j, where, "list");
      // The list is built aside and moved in at the end, so it replaces the old content, and a bad
      // element leaves that content untouched. A null element of a plain type becomes that type's
      // default value.
      T list;
      list.reserve(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        typename T::value_type e{};
        if (Error err = decode(j[i], e, where + "[" + std::to_string(i) + "]")) return err;
        list.push_back(std::move(e));
      }
      out = std::move(list);
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return decodeError(j, where, "object");
      T map;
      for (const auto& [k, v] : j.items()) {
        typename T::mapped_type e{};
        if (Error err = decode(v, e, where + "." + k)) return err;
        map.emplace(k, std::move(e));
      }
      out = std::move(map);
    } else if constexpr (IsRecord<T>::value) {
      if (!j.is_object()) return decodeError(j, where, "object");
      // A nested record is decoded in place, unlike a list or map: members missing from the JSON
      // keep the values they had.
      return T::Describe().Decode(j, out, where);
    } else {
      static_assert(IsRecord<T>::value, "type cannot be decoded from JSON");
    }
    return {};
  }
}

template <class T>
void validateValue(const T& v, const std::vector<std::string>& rules, std::size_t from,
                   const std::string& ns, const std::string& field, Failures& out) {
  if constexpr (IsOptional<T>::value) {
    // On an optional member "required" and "omitempty" ask whether it was
    // given; the other rules judge the value it holds, so a given 0 or false
    // counts as given. Rules after "dive" belong to the elements.
    std::vector<std::string> held;
    // Splits the rules into those about presence, settled here, and those about the held value.
    // From "dive" on they are copied whole, so an "omitempty" meant for the elements is not taken
    // for this member.
    for (std::size_t i = from; i < rules.size(); ++i) {
      if (rules[i] == "dive") {
        held.insert(held.end(), rules.begin() + static_cast<std::ptrdiff_t>(i), rules.end());
        break;
      }
      if (rules[i] == "omitempty") {
        // An absent member passes here whatever rules surround it, except a "required" that came
        // earlier: "omitempty,required" accepts it, "required,omitempty" does not.
        if (!v) return;
        continue;
      }
      if (rules[i] == "required") {
        if (!v) {
          out.push_back({ns, field, "required"});
          return;
        }
        continue;
      }
      held.push_back(rules[i]);
    }
    // With neither presence rule an absent value also passes, so "min=1" alone judges only a value
    // that was given.
    if (v) validateValue(*v, held, 0, ns, field, out);
    return;
  } else {
    const FieldValue fv = view(v);
    // Rules before `from` belong to the enclosing levels. Each value stops at its first failed
    // rule, so it adds at most one failure of its own. With "required,dive,min=2" on ["ab","c"],
    // the list passes "required", "ab" passes "min=2" and "c" fails it as Tags[1] if the field is
    // Tags.
    for (std::size_t i = from; i < rules.size(); ++i) {
      const std::string& rule = rules[i];
      if (rule == "omitempty") {
        if (isEmpty(fv)) return;
        continue;
      }
      if (rule == "dive") {
        if constexpr (IsVector<T>::value) {
          for (std::size_t k = 0; k < v.size(); ++k) {
            const std::string idx = "[" + std::to_string(k) + "]";
            // Elements take the rules after this "dive", so a second "dive" reaches one level
            // deeper: "dive,dive,min=1" judges the items of a list of lists.
            validateValue(v[k], rules, i + 1, ns + idx, field + idx, out);
          }
        } else if constexpr (IsStringMap<T>::value) {
          for (const auto& [key, e] : v)
            validateValue(e, rules, i + 1, ns + "[" + key + "]", field + "[" + key + "]", out);
        } else {
          // A value without elements cannot be dived into, and that is reported as a failure
          // tagged "dive".
          out.push_back({ns, field, "dive"});
        }
        return;
      }
      if (!checkRule(rule, fv)) {
        // The tag is the rule without its parameter: "min=3" is reported as "min".
        out.push_back({ns, field, rule.substr(0, rule.find('='))});
        return;
      }
    }
    // A record's own fields are looked at only once the rules on the record itself have passed.
    // Elements of a list or map are not examined unless a "dive" rule asks for it.
    if constexpr (IsRecord<T>::value) T::Describe().Validate(v, ns, out);
  }
}

template <class T>
nlohmann::ordered_json encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    // An absent optional is written as null; its member is not left out of the object.
    return v ? encode(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(encode(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) o[k] = encode(e);
    return o;
  } else if constexpr (IsRecord<T>::value) {
    return T::Describe().Encode(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(json::Dump(v));
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace detail

// Validates a record, or each element of a list of records ("dive,required").
template <class T>
Error Validate(const T& target) {
  detail::Failures failures;
  if constexpr (detail::IsVector<T>::value) {
    // The path starts empty, so a failure in the first element reads "[0].Name". An empty list
    // passes, since there is no element to judge.
    detail::validateValue(target, {"dive", "required"}, 0, "", "", failures);
  } else {
    static_assert(detail::IsRecord<T>::value, "only records and lists of records are validated");
    T::Describe().Validate(target, T::Describe().Name(), failures);
  }
  return detail::failuresToError(failures);
}

// Decodes one JSON value into the target, then validates it. A body nested
// deeper than json::kMaxDepth is refused before it is parsed.
template <class T>
Error BindJson(std::string_view body, T& target) {
  if (!json::DepthWithin(body)) {
    return Errorf("json: body nested deeper than {} levels", json::kMaxDepth);
  }
  // The last argument turns exceptions off: bad syntax yields a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("json: invalid JSON body");
  std::string where;
  // For a list the path stays empty, and an element's error then begins with its index, such as
  // "[2]".
  if constexpr (detail::IsRecord<T>::value) where = T::Describe().Name();
  if (Error err = detail::decode(j, target, where)) return err;
  // A body of null decodes without touching the target, so it is the rules that decide whether the
  // target's existing values will do.
  return Validate(target);
}

template <class T>
nlohmann::ordered_json ToJson(const T& v) {
  return detail::encode(v);
}

}  // namespace tavri::toolkit::http
