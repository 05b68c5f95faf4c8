// The throwaway servers of scripts/services.sh answer as real peers.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <mqtt/async_client.h>

#include "support/services.hpp"

namespace {

TEST(Services, PostgresAnswers) {
  TAVRI_REQUIRE_SERVICES(svc);
  // libpq pairs the two arrays by index and stops at the nullptr in keys, so both must keep the
  // same order and length. The port text has its own variable because values holds a pointer into
  // it during the connect.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const std::string port = std::to_string(svc.pg_port);
  const char* values[] = {svc.pg_host.c_str(), port.c_str(), svc.pg_user.c_str(),
                          svc.pg_password.c_str(), svc.pg_db.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // Integer division drops the minor release: 150004 / 10000 gives 15.
  PGresult* res = PQexec(conn, "SELECT current_setting('server_version_num')::int / 10000");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "15");
  PQclear(res);
  PQfinish(conn);
}

TEST(Services, MosquittoDeliversAPublish) {
  TAVRI_REQUIRE_SERVICES(svc);
  const std::string uri = "tcp://" + svc.mqtt_host + ":" + std::to_string(svc.mqtt_port);
  mqtt::async_client client(uri, "services-test");
  // Consuming starts before the connection so the queue is ready for the first message. The
  // publish waits for the subscription, as an unretained message reaches only those already
  // subscribed.
  client.start_consuming();
  client.connect()->wait();
  client.subscribe("tavri/test", 1)->wait();
  client.publish("tavri/test", std::string("hello"), 1, false)->wait();
  mqtt::const_message_ptr msg;
  ASSERT_TRUE(client.try_consume_message_for(&msg, std::chrono::seconds(5)));
  EXPECT_EQ(msg->get_payload_str(), "hello");
  client.disconnect()->wait();
}

}  // namespace
