// The certificate bundle and the adoption information on a real device
// socket, received and decoded by an independent client (python3-websockets).
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "framework/adoption/manager.hpp"
#include "peers.hpp"
#include "support/pipe.hpp"

namespace tavri::framework::adoption {
namespace {

using json = nlohmann::ordered_json;
using test::Sh;

// The event-socket peer: prints "ready", then one JSON line per binme message
// {"header", "body" (bytes as hex), "binary"}.
class DevicePeer {
 public:
  // The URL is quoted for the shell, and count tells the script how many messages to expect. If
  // popen fails, f_ stays null and Line() returns "<eof>".
  DevicePeer(const std::string& url, int count) {
    const std::string cmd = std::string("/usr/bin/python3 ") + TAVRI_SOURCE_DIR +
                            "/tests/framework/ws_peer.py '" + url + "' " + std::to_string(count);
    f_ = popen(cmd.c_str(), "r");
  }
  ~DevicePeer() {
    // pclose waits for the script to end, so a peer that still expects messages holds up the test
    // here.
    if (f_) pclose(f_);
  }
  // One whole line, however long.
  std::string Line() {
    std::string s;
    char buf[4096];
    // fgets returns at most 4095 characters at a time, and a certificate bundle in hex can be
    // longer, so pieces are joined until the newline arrives.
    while (f_ && fgets(buf, sizeof buf, f_)) {
      s += buf;
      if (s.back() == '\n') {
        s.pop_back();
        return s;
      }
    }
    // Output that ends without a newline is returned as it is; the "<eof>" mark makes a comparison
    // with "ready" fail readably.
    return s.empty() ? "<eof>" : s;
  }

 private:
  FILE* f_ = nullptr;
};

// Turns each pair of digits into one byte, "1f8b" into 0x1f and 0x8b. A lone digit at the end is
// ignored.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class SocketTest : public test::ManagerFixture {
 protected:
  // The parent certificate and key must exist and be named in the options before Build().
  void SetUp() override {
    parent_ = test::MakeParent(dir_);
    options_.broker_cert = parent_.cert;
    options_.broker_key = parent_.key;
    options_.temp_dir = tmp_.Path();
    Build();
  }
  // The peer can report "ready" before the server lists it as a client, so this polls. Sending too
  // early would end in ErrClientNotFound.
  bool connected(const std::string& key) {
    return testing::Eventually([&] {
      for (const auto& k : ws_->Clients()) {
        if (k == key) return true;
      }
      return false;
    });
  }
  bool tempEmpty() const { return std::filesystem::is_empty(tmp_.Path()); }

  // The tests write their own files into dir_ and leave tmp_ to the manager; otherwise an empty
  // tmp_ would say nothing about its clean-up.
  testing::TempDir dir_, tmp_;
  test::ParentPair parent_;
};

TEST_F(SocketTest, CertificateBundleArrivesAsAddCerts) {
  DevicePeer peer(WsURL("AABBCCDDEEFF"), 1);
  ASSERT_EQ(peer.Line(), "ready");
  ASSERT_TRUE(connected("AABBCCDDEEFF"));
  ASSERT_FALSE(manager_->SendCertificate("AABBCCDDEEFF"));

  const json got = json::parse(peer.Line());
  EXPECT_TRUE(got["binary"]);
  EXPECT_EQ(got["header"]["type"], "request");
  EXPECT_EQ(got["header"]["action"], "addCerts");
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(got["header"]["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(got["header"]["timestamp"].is_number_integer());
  const std::string archive = dir_ / "got.tgz";
  testing::WriteFile(archive, unhex(got["body"]));
  // The listing is compared whole, so a missing, extra or reordered entry fails.
  EXPECT_EQ(
      Sh("tar -tzf " + archive + " 2>/dev/null"),
      "/etc\n/etc/ssl\n/etc/ssl/certs\n/etc/ssl/certs/mqtt_brk.crt\n/etc/ssl/certs/mqtt_ca.crt\n"
      "/etc/ssl/certs/mqtt_ext.crt\n/etc/ssl/private\n/etc/ssl/private/mqtt_brk.key\n"
      "/etc/ssl/private/mqtt_ext.key\n");
  // The device's certificate is issued in the name of its MAC address.
  EXPECT_EQ(Sh("tar -xzOf " + archive +
               " /etc/ssl/certs/mqtt_ext.crt 2>/dev/null | openssl x509 -noout -subject"),
            "subject=CN = AABBCCDDEEFF\n");

  EXPECT_TRUE(tempEmpty());
  EXPECT_NE(Log().find("[info] adoption - Sending certificate file to mac: AABBCCDDEEFF"),
            std::string::npos);
}

TEST_F(SocketTest, CertificateFailuresCleanUp) {
  // No peer is connected in this test, so the bundle has nowhere to go; the temporary files must
  // be gone all the same.
  const Error absent = manager_->SendCertificate("001122334455");
  EXPECT_TRUE(Is(absent, toolkit::websocket::ErrClientNotFound));
  EXPECT_NE(Log().find("failed to send certificate files to mac 001122334455, client is not found"),
            std::string::npos);
  EXPECT_TRUE(tempEmpty());

  // Here the failure comes earlier, while the certificates are generated, and the text names each
  // stage down to the missing file.
  options_.broker_cert = dir_ / "absent.crt";
  EXPECT_EQ(Build().SendCertificate("001122334455").Text(),
            "generating certs for mqtt device: parent keypair: parent cert not found");
  EXPECT_TRUE(tempEmpty());

  // A MAC names the temporary directory: it cannot leave the temp dir.
  EXPECT_TRUE(manager_->SendCertificate("../x"));
  EXPECT_TRUE(manager_->SendCertificate(""));
  EXPECT_TRUE(tempEmpty());

  options_.temp_dir = dir_ / "absent-dir";
  // The parent certificate is still absent at this point, so the logged message also shows that
  // the temporary directory is made before the parent is read.
  EXPECT_TRUE(Build().SendCertificate("001122334455"));
  EXPECT_NE(Log().find("[error] adoption - Failed to create temp dir for certificate: "),
            std::string::npos);
}

TEST_F(SocketTest, AdoptionInfoArrivesAsAdopt) {
  hosts_ = {{"10.0.0.2", "255.255.255.0"}, {"192.168.1.5", "255.255.255.0"}};
  DevicePeer peer(WsURL("AABBCCDDEEFF"), 2);
  ASSERT_EQ(peer.Line(), "ready");
  ASSERT_TRUE(connected("AABBCCDDEEFF"));
  ASSERT_FALSE(manager_->SendAdoptionInfo("AABBCCDDEEFF", "192.168.1.60", "admin", "pa55"));
  // A broker URL without a port yields port 0, and controller_port is then left out of the second
  // message, as are the empty credentials.
  options_.mqtt_host = "tcp://127.0.0.1";
  // The new manager uses the same socket server, so the device connected above is still reachable.
  ASSERT_FALSE(Build().SendAdoptionInfo("AABBCCDDEEFF", "10.0.0.60", "", ""));

  json first = json::parse(peer.Line());
  EXPECT_EQ(first["header"]["action"], "adopt");
  // ordered_json keeps the members as they arrived, so this text comparison covers their order
  // too.
  EXPECT_EQ(first["body"].dump(), std::string(R"({"controller_uid":")") + test::kAppId +
                                      R"(","controller_ip":"192.168.1.5","controller_port":1883,)"
                                      R"("ssh_username":"admin","ssh_password":"pa55"})");
  json second = json::parse(peer.Line());
  EXPECT_EQ(second["body"].dump(), std::string(R"({"controller_uid":")") + test::kAppId +
                                       R"(","controller_ip":"10.0.0.2"})");

  EXPECT_NE(Log().find("[info] adoption - Sending adoption info to device with mac AABBCCDDEEFF"),
            std::string::npos);
  // The password reaches the device in the message but must not reach the log.
  EXPECT_EQ(Log().find("pa55"), std::string::npos);
  EXPECT_TRUE(Is(manager_->SendAdoptionInfo("001122334455", "10.0.0.60", "", ""),
                 toolkit::websocket::ErrClientNotFound));
  EXPECT_NE(Log().find("failed to sendAdoptionInfo, mac 001122334455, client is not found"),
            std::string::npos);
}

}  // namespace
}  // namespace tavri::framework::adoption
