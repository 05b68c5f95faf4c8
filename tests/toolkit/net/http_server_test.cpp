#include "toolkit/net/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/router.hpp"

namespace tavri::toolkit::net {
namespace {


std::string raw(std::uint16_t port, const std::string& bytes) { return testing::RawExchange(port, bytes, true); }

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : runtime_(2, 2) {
    router_.GET("/api/v1/info", [](http::Context& c) { c.Raw(200, {{"Content-Type", {"application/json"}}}, R"({"ok":true})"); });
    router_.HEAD("/api/v1/info", [](http::Context& c) { c.Raw(200, {}, "12345"); });
    router_.POST("/echo", [](http::Context& c) { c.Raw(200, {}, c.Req.body); });
    router_.GET("/boom", [](http::Context&) { throw std::runtime_error("handler fault"); });
  }

  std::uint16_t start(HttpServerOptions opt = {}) {
    opt.host = "127.0.0.1";
    server_ = std::make_unique<HttpServer>(runtime_, std::move(opt), router_.AsHandler());
    Error err = server_->Start();
    EXPECT_FALSE(err) << err.Text();
    return server_->Port();
  }

  Runtime runtime_;
  http::Router router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AnswersCurl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(start());
  EXPECT_EQ(testing::Shell("curl -s " + base + "/api/v1/info"), R"({"ok":true})");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/nothing"), "404");
  EXPECT_EQ(testing::Shell("curl -s " + base + "/nothing"), "404 page not found\n");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' -X DELETE " + base + "/api/v1/info"), "405");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' -X OPTIONS " + base + "/api/v1/info"), "200");
  // Keep-alive: both answers on one connection.
  EXPECT_EQ(testing::Shell("curl -s " + base + "/api/v1/info " + base + "/api/v1/info -w '%{num_connects}'"),
            R"({"ok":true}1{"ok":true}0)");
  // A body above 1024 bytes makes curl ask for 100-continue first.
  EXPECT_EQ(testing::Shell("head -c 3000 /dev/zero | tr '\\0' a | curl -s --data-binary @- " + base + "/echo").size(), 3000u);
  // HEAD: the length of the body, but no body.
  EXPECT_EQ(testing::Shell("curl -s -I " + base + "/api/v1/info | grep -E '^(HTTP|Content-Length)'"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
}

TEST_F(HttpServerTest, RefusesBadAndOversizedRequests) {
  HttpServerOptions opt;
  opt.header_limit = 2048;
  opt.body_limit = 100;
  const std::uint16_t port = start(opt);
  const struct {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /boom HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET /api/v1/%ff%fe HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw(port, c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request.substr(0, 40);
  }
  // The server is still serving after all of that.
  EXPECT_EQ(raw(port, "GET /api/v1/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ServesTlsAndReportsBadFiles) {
  testing::TempDir dir;
  testing::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + (dir / "k.pem") +
     " -out " + (dir / "c.pem") + " 2>/dev/null");
  HttpServerOptions opt;
  opt.tls_cert = dir / "c.pem";
  opt.tls_key = dir / "k.pem";
  const std::string base = "https://127.0.0.1:" + std::to_string(start(opt));
  EXPECT_EQ(testing::Shell("curl -sk " + base + "/api/v1/info"), R"({"ok":true})");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/info"), "000")
      << "plain HTTP to the TLS port gets no answer";

  HttpServerOptions bad;
  bad.host = "127.0.0.1";
  bad.tls_cert = dir / "missing.pem";
  bad.tls_key = dir / "k.pem";
  HttpServer s(runtime_, bad, router_.AsHandler());
  EXPECT_EQ(s.Start().Text().rfind("open " + (dir / "missing.pem") + ": ", 0), 0u);
}

TEST_F(HttpServerTest, PortInUse) {
  const std::uint16_t port = start();
  HttpServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = port;
  HttpServer second(runtime_, opt, router_.AsHandler());
  EXPECT_EQ(second.Start().Text().rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u);
}

}  // namespace
}  // namespace tavri::toolkit::net
