/*
 * Checks how a database config section turns into a connection string, which dialect names yield a
 * service, what the fixed errors say and how values become statement parameters. The connection
 * string depends on quoting, so a separate table covers the characters that the first test does
 * not use. Parameters, byte strings and arrays are compared in their PostgreSQL text form.
 */
#include "toolkit/database/settings.hpp"

#include <gtest/gtest.h>

#include "toolkit/database/errors.hpp"
#include "toolkit/database/params.hpp"
#include "toolkit/database/service.hpp"

namespace tavri::toolkit::database {
namespace {

TEST(ConnSettings, ReadsTheDatabaseSection) {
  auto cfg = Config::Parse(R"({"database": {"dialect": "postgres", "hostname": "127.0.0.1",
      "port": 5433, "username": "tavri", "password": "pw", "db": "play"}})");
  ASSERT_TRUE(cfg.Ok());
  auto s = ConnSettings::FromConfig(*cfg->Sub("database"));
  EXPECT_EQ(s.dialect, "postgres");
  EXPECT_EQ(s.ConnectionString(),
            "host='127.0.0.1' user='tavri' password='pw' dbname='play' port=5433 "
            "sslmode=disable connect_timeout=5");
}

TEST(ConnSettings, QuotesEveryValue) {
  // In a libpq connection string a quote or backslash inside a quoted value needs a backslash
  // before it, so it's becomes 'it\'s'. An empty value still needs its pair of quotes to count as
  // a value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"p w", "'p w'"},
      {"it's", R"('it\'s')"},
      {R"(back\slash)", R"('back\\slash')"},
      {"a@b:c/d?e=f", "'a@b:c/d?e=f'"},
      {"\"dq\" x='1'", R"('"dq" x=\'1\'')"},
  };
  for (const auto& [raw, quoted] : cases) EXPECT_EQ(QuoteConnValue(raw), quoted) << raw;
}

TEST(GetDatabaseService, OnlyPostgresExactly) {
  // The match does no case folding, trimming or prefix matching.
  for (const char* dialect : {"mysql", "Postgres", "", "postgres ", "postgresql"}) {
    auto svc = GetDatabaseService(dialect, ConnSettings{}, nullptr);
    ASSERT_FALSE(svc.Ok()) << dialect;
    EXPECT_TRUE(Is(svc.Err(), UnsupportedDialect));
    EXPECT_EQ(svc.Err().Text(), "Unsupported Dialect");
  }
  EXPECT_TRUE(GetDatabaseService("postgres", ConnSettings{}, nullptr).Ok());
}

TEST(DatabaseErrors, FixedTexts) {
  EXPECT_EQ(MissingConnInstance.Text(), "Missing Connection Instance");
  EXPECT_EQ(ResourceNotFound.Text(), "Resource Not Found");
}

TEST(Params, TextForms) {
  auto p = MakeParams("a", std::string("b"), 7, -3L, true, false, std::nullopt,
                      std::optional<int>(), std::optional<int>(4));
  // A null keeps its slot, so later values still line up with their $n placeholders.
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(p[0], "a");
  EXPECT_EQ(p[2], "7");
  EXPECT_EQ(p[3], "-3");
  EXPECT_EQ(p[4], "true");
  EXPECT_EQ(p[5], "false");
  EXPECT_FALSE(p[6].has_value());
  EXPECT_FALSE(p[7].has_value());
  EXPECT_EQ(p[8], "4");
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(Bytea(bytes), "\\x00ab10");
  EXPECT_EQ(TextArray({}), "{}");
  EXPECT_EQ(TextArray({"a b", R"(q"\)"}), R"({"a b","q\"\\"})");
}

}  // namespace
}  // namespace tavri::toolkit::database
