/*
 * Checks a requested backup schedule, turns it into a five-field cron expression and keeps the
 * site's name and schedule stored. Validate and GenerateCronExpression are pure and share the time
 * and day parsers above them. Update runs both before it writes the row through the repository,
 * then hands the stored schedule to AutoBak, whose waiting reader it wakes. CreateName and Update
 * take the same mutex, so within one Core their load, compare and write steps do not interleave;
 * the repository's conditional write covers writers elsewhere.
 */
#include "business/space/core.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "toolkit/quote.hpp"

namespace tavri::business::space {
namespace {

// Pairs a day name with its number in the cron day-of-week field, where Sunday is 0.
struct DayNumber {
  std::string_view name;
  int number;
};
constexpr std::array<DayNumber, 7> kDays{
    {{"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}, {"sun", 0}}};
constexpr std::string_view kDayList = "[mon tue wed thu fri sat sun]";
constexpr std::string_view kRepeatList = "[daily weekly monthly]";

// Matches exact lower-case names: "Mon" or " tue" gives nullopt. Callers must test the optional
// rather than its number, since 0 is a valid result.
std::optional<int> dayNumber(std::string_view name) {
  for (const auto& d : kDays) {
    if (d.name == name) return d.number;
  }
  return std::nullopt;
}

// The comma-separated items as given: no trimming, so "mon, tue" holds " tue".
std::vector<std::string_view> splitDays(std::string_view days) {
  // Yields at least one item: an empty text gives one empty item, and "mon," gives "mon" and "".
  // dayNumber knows no empty name, so stray commas are refused by the callers. The views point
  // into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = days.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last item.
    out.push_back(days.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    days.remove_prefix(comma + 1);
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
};

// "H:MM" or "HH:MM" in 24-hour form.
Result<TimeOfDay> parseTime(std::string_view text) {
  auto fail = [&] {
    return Errorf(
        "parsing time {}: want hours 0 to 23 in one or two digits, a colon and "
        "minutes 00 to 59 in two digits",
        Quote(text));
  };
  const std::size_t colon = text.find(':');
  // The colon's position is the number of hour characters, so this admits one or two: "7:05" has
  // it at 1, "07:05" at 2, while ":05" and "123:00" fail.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return fail();
  const std::string_view hours = text.substr(0, colon);
  const std::string_view minutes = text.substr(colon + 1);
  // Exactly two characters must follow the colon, so "7:5" and "07:05:00" are refused.
  if (minutes.size() != 2) return fail();
  TimeOfDay t;
  for (char c : hours) {
    if (!isDigit(c)) return fail();
    // Built digit by digit, "07" and "7" both give 7. The length checks above keep the value at 99
    // or below, so it cannot overflow.
    t.hour = t.hour * 10 + (c - '0');
  }
  for (char c : minutes) {
    if (!isDigit(c)) return fail();
    t.minute = t.minute * 10 + (c - '0');
  }
  if (t.hour > 23 || t.minute > 59) return fail();
  return t;
}

// The request with its field names, for messages.
std::string describe(const UpdateAutoRecovery& r) {
  // Doubled braces print as single ones, so the text reads {Enabled:true MaxAmt:5 ..}.
  return fmt::format("{{Enabled:{} MaxAmt:{} Repeat:{} Days:{} Date:{} Time:{}}}", r.Enabled,
                     r.MaxAmt, r.Repeat, r.Days, r.Date, r.Time);
}

}  // namespace

// An empty text counts as blank too, because the search finds nothing. Only these six ASCII
// characters are white space here; a Unicode space counts as content.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Checks the fields in a fixed order and reports the first failure; an empty Error means the
// request is valid. Each frequency also refuses the field it does not use: daily takes neither
// days nor date, weekly only days, monthly only a date from 1 to 31.
Error Core::Validate(const UpdateAutoRecovery& r) {
  if (r.MaxAmt < 1 || r.MaxAmt > 100) return Error::New("`max_amt` must be: 0 > max_amt <= 100");
  if (r.Time.empty()) return Error::New("`time` must be set");
  if (auto t = parseTime(r.Time); !t) return Errorf("`time` format: {}", t.Err());
  if (r.Repeat == "daily") {
    if (!r.Days.empty()) return Errorf("`days` cannot be set for frequency `{}`", r.Repeat);
    if (r.Date != 0) return Errorf("`date` cannot bet set for frequency `{}`", r.Repeat);
  } else if (r.Repeat == "weekly") {
    if (r.Days.empty()) return Errorf("`days` must be set for frequency `{}`", r.Repeat);
    for (auto day : splitDays(r.Days)) {
      // Repeated days are accepted: "mon,mon" passes and later gives the list "1,1".
      if (!dayNumber(day)) return Errorf("`days` must choose from {}", kDayList);
    }
    if (r.Date != 0) return Errorf("`date` cannot bet set for frequency `{}`", r.Repeat);
  } else if (r.Repeat == "monthly") {
    if (r.Date < 1 || r.Date > 31) return Error::New("`date` must be between 1 and 31");
    if (!r.Days.empty()) return Errorf("`days` cannot be set for frequency `{}`", r.Repeat);
  } else {
    return Errorf("`repeat` must be one of {}", kRepeatList);
  }
  return {};
}

// Writes the fields in cron order: minute, hour, day of month, month, day of week. Daily at "7:05"
// gives "5 7 * * *", weekly on "mon,wed" at "07:30" gives "30 7 * * 1,3", and monthly on date 15
// at "23:00" gives "0 23 15 * *". It checks what it needs itself, so it can be called without
// Validate.
Result<std::string> Core::GenerateCronExpression(const UpdateAutoRecovery& r) {
  if (r.Repeat != "daily" && r.Repeat != "weekly" && r.Repeat != "monthly")
    return Errorf("failed to generate cron expression from body[{}]", describe(r));
  auto t = parseTime(r.Time);
  if (!t) return Errorf("`time` format: {}", t.Err());
  if (r.Repeat == "daily") return fmt::format("{} {} * * *", t->minute, t->hour);
  if (r.Repeat == "weekly") {
    if (r.Days.empty()) return Error::New("days must be set");
    std::string numbers;
    for (auto day : splitDays(r.Days)) {
      // An unknown name must not turn into Sunday.
      auto n = dayNumber(day);
      if (!n) return Errorf("`days` must choose from {}", kDayList);
      if (!numbers.empty()) numbers += ',';
      numbers += std::to_string(*n);
    }
    return fmt::format("{} {} * * {}", t->minute, t->hour, numbers);
  }
  // Only "monthly" gets this far: other values were refused at the top, and the two other
  // frequencies have returned.
  if (r.Date < 1 || r.Date > 31) return Error::New("date must be between 1 and 31");
  return fmt::format("{} {} {} * *", t->minute, t->hour, r.Date);
}

Result<Settings> Core::Find() {
  return repo_.FindByAppID(application_id_);
}

Error Core::CreateName(const std::string& name) {
  std::lock_guard lock(update_mu_);
  auto stored = repo_.FindByAppID(application_id_);
  if (!stored) return stored.Err();
  // The wrapped sentinel lets callers test with Is() while the text carries the stored name.
  if (!stored->space_name.empty()) {
    return Error::Wrapped(fmt::format("space name already set as {}", stored->space_name),
                          ErrNameAlreadySet);
  }
  Error err = repo_.CreateName(application_id_, name);
  if (Is(err, ErrNameAlreadySet)) {
    // Another writer of the same database came first: report its name.
    auto now = repo_.FindByAppID(application_id_);
    if (!now) return now.Err();
    return Error::Wrapped(fmt::format("space name already set as {}", now->space_name),
                          ErrNameAlreadySet);
  }
  if (!err) log_->Info("space name set to {}", Quote(name));
  return err;
}

Result<Settings> Core::Update(const UpdateSpace& update) {
  std::lock_guard lock(update_mu_);
  auto stored = repo_.FindByAppID(application_id_);
  if (!stored) return stored.Err();

  // Starts from the stored row, since the repository writes name and schedule together; a member
  // absent from the request is thus written back unchanged.
  Settings next = *stored;
  bool name_changed = false;
  if (update.SpaceName) {
    if (IsBlank(*update.SpaceName)) return Error::New("name cannot be blank");
    name_changed = *update.SpaceName != stored->space_name;
    next.space_name = *update.SpaceName;
  }

  bool hand_over = false;
  if (update.Recovery) {
    const UpdateAutoRecovery& r = *update.Recovery;
    // The API validates first; other callers get the same rules here, so
    // no unusable schedule is ever stored.
    if (Error err = Validate(r)) return err;
    auto cron = GenerateCronExpression(r);
    if (!cron) return cron.Err();
    next.recovery_settings =
        RecoverySettings{r.Enabled, r.MaxAmt, r.Repeat, r.Days, r.Date, r.Time, std::move(*cron)};
    // Records that the request carried a schedule, not that it differs from the stored one; the
    // comparison follows below.
    hand_over = true;
  }
  const bool recovery_changed = hand_over && next.recovery_settings != stored->recovery_settings;
  if (!name_changed && !recovery_changed) return stored;

  auto written = repo_.Update(application_id_, next);
  if (!written) return written.Err();
  // A request with a new name and an unchanged schedule gets here as well, so the same schedule is
  // handed over again and counts as a new change. A failed write has already returned, leaving the
  // AutoBak schedule as it was.
  if (hand_over) {
    // Taken from the row the database returned, so the hand-over matches what is stored.
    const RecoverySettings& r = written->recovery_settings;
    auto_bak_->Set(r.Enabled, r.MaxAmt, r.CronExpression);
    log_->Info("backup schedule handed over: enabled[{}] max_amt[{}] cron[{}]", r.Enabled, r.MaxAmt,
               r.CronExpression);
  }
  return written;
}

}  // namespace tavri::business::space
