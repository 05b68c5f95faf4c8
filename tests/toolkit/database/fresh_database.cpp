/*
 * Gives tests a throwaway PostgreSQL database and the small helpers around it. A FreshDatabase
 * creates a uniquely named database through the configured one and drops it again at the end of
 * its life. Each operation opens its own short connection, so no session is held between calls.
 * The in-memory sink guards its lines with a mutex, so threads can write while a test reads.
 */
#include "fresh_database.hpp"

#include <pqxx/prepared_statement>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <random>

namespace tavri::toolkit::database::testing {

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  // Returns a copy made under the lock, so Matching and All can walk the lines without holding up
  // writers.
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::Matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string MemorySink::All() const {
  std::string out;
  for (auto& l : Lines()) out += l;
  return out;
}

std::string UniqueName(const std::string& prefix) {
  // The counter separates names within a process, the pid separates running processes, and the
  // salt helps when a pid comes round again on the same server.
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" +
         std::to_string(counter++);
}

std::string AdminConnInfo(const tavri::testing::Services& svc, const std::string& db) {
  ConnSettings s{"postgres", svc.pg_host, svc.pg_port, svc.pg_user, svc.pg_password, db};
  return s.ConnectionString();
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(addr.sin_port);
}

FreshDatabase::FreshDatabase(const tavri::testing::Services& svc, const std::string& owner)
    : svc_(svc), name_(UniqueName("tavri_test")) {
  pqxx::connection conn(AdminConnInfo(svc_, svc_.pg_db));
  // CREATE DATABASE cannot run inside a transaction block, so a nontransaction is used.
  pqxx::nontransaction work(conn);
  std::string sql = "CREATE DATABASE " + work.quote_name(name_);
  if (!owner.empty()) sql += " OWNER " + work.quote_name(owner);
  work.exec(sql);
}

FreshDatabase::~FreshDatabase() {
  try {
    Drop();
  } catch (...) {
  }
}

void FreshDatabase::Drop() {
  if (dropped_) return;
  // Set before the work, so a Drop that throws is not tried again by the destructor.
  dropped_ = true;
  pqxx::connection conn(AdminConnInfo(svc_, svc_.pg_db));
  pqxx::nontransaction work(conn);
  // FORCE ends sessions still connected to the database, which would otherwise block the drop.
  work.exec("DROP DATABASE IF EXISTS " + work.quote_name(name_) + " WITH (FORCE)");
}

ConnSettings FreshDatabase::Settings() const {
  return ConnSettings{"postgres",   svc_.pg_host,     svc_.pg_port,
                      svc_.pg_user, svc_.pg_password, name_};
}

std::vector<std::vector<std::string>> FreshDatabase::Query(const std::string& sql,
                                                          const std::vector<std::string>& params) const {
  pqxx::connection conn(AdminConnInfo(svc_, name_));
  pqxx::nontransaction work(conn);
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : work.exec_params(sql, pqxx::prepare::make_dynamic_params(params))) {
    std::vector<std::string> cells;
    // A null field becomes the text NULL, so tests can compare plain strings.
    for (const auto& field : row) cells.push_back(field.is_null() ? "NULL" : field.c_str());
    rows.push_back(std::move(cells));
  }
  return rows;
}

void FreshDatabase::Admin(const std::string& sql) const {
  pqxx::connection conn(AdminConnInfo(svc_, svc_.pg_db));
  pqxx::nontransaction work(conn);
  work.exec(sql);
}

}  // namespace tavri::toolkit::database::testing
