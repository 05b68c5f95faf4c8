/*
 * Flattens database exceptions into one-line Errors and reads facts back out of their text. The
 * SQL state travels as a "(SQLSTATE ...)" suffix that FromException writes and SqlState finds
 * again, so both must agree on the marker. Constraint names are likewise cut from the server's
 * message.
 */
#include "toolkit/database/errors.hpp"

#include <pqxx/except>
#include <string_view>

namespace tavri::toolkit::database {
namespace {

constexpr std::string_view kStateMarker = "(SQLSTATE ";

// libpq's message is "ERROR:  primary\nDETAIL:  ...\n". Only the first line is
// kept: DETAIL lines quote row values, which may be secrets.
std::string primaryMessage(std::string_view what) {
  std::string_view line = what.substr(0, what.find('\n'));
  std::string out(line);
  // Each pass removes one space after a colon, so "ERROR:  duplicate key" becomes "ERROR:
  // duplicate key".
  for (std::size_t pos; (pos = out.find(":  ")) != std::string::npos;) out.erase(pos + 1, 1);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

Error classFor(std::string_view state) {
  if (state == "23505") return ErrUniqueViolation;
  if (state == "23503") return ErrForeignKeyViolation;
  if (state == "23502") return ErrNotNullViolation;
  if (state == "22P02") return ErrInvalidTextRepresentation;
  // The empty Error tests false, which tells FromException to build a plain error with no class.
  return Error();
}

// Walks the wrapping chain; our texts keep the marker in the innermost error.
template <class F>
std::string findInChain(const Error& err, F&& pick) {
  for (Error e = err; e; e = e.Unwrap()) {
    std::string found = pick(e.Text());
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

Error FromException(const std::exception& e) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    return Errorf("{}: {}", ErrBrokenConnection, primaryMessage(e.what()));
  }
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string text = primaryMessage(sql->what());
    if (!sql->sqlstate().empty()) text += " " + std::string(kStateMarker) + sql->sqlstate() + ")";
    // Wrapping the class lets callers branch on it, while the text keeps the server's message.
    if (Error cls = classFor(sql->sqlstate())) return Error::Wrapped(std::move(text), cls);
    return Error::New(std::move(text));
  }
  return Error::New(primaryMessage(e.what()));
}

std::string SqlState(const Error& err) {
  return findInChain(err, [](const std::string& text) -> std::string {
    // The suffix comes last, so searching from the end skips a marker quoted inside the message.
    // The length test ensures that five characters follow it.
    auto pos = text.rfind(kStateMarker);
    if (pos == std::string::npos || pos + kStateMarker.size() + 5 > text.size()) return "";
    return text.substr(pos + kStateMarker.size(), 5);
  });
}

std::string ConstraintName(const Error& err) {
  return findInChain(err, [](const std::string& text) -> std::string {
    constexpr std::string_view kMarker = "constraint \"";
    auto pos = text.find(kMarker);
    if (pos == std::string::npos) return "";
    // From `unique constraint "users_email_key"` this yields users_email_key; a missing closing
    // quote yields "".
    pos += kMarker.size();
    auto end = text.find('"', pos);
    return end == std::string::npos ? "" : text.substr(pos, end - pos);
  });
}

}  // namespace tavri::toolkit::database
