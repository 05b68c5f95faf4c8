// console-sim: a stand-in for the console core `velmo`, for tests and for
// running the service without a console. It serves the IPC WebSocket and the
// local HTTP endpoints on --port, the console-status gRPC stream on
// --grpc-port and a control API on --control-port, all on one loopback
// address.
//
//   console-sim [--host 127.0.0.1] [--port 0] [--grpc-port 0] [--control-port 0]
//               [--address 192.0.2.10/24]
//
// Port 0 picks a free port; the ports in use are printed on the one line of
// standard output: "console-sim: ready port=<P> grpc=<G> control=<C>".
#include <arpa/inet.h>

#include <charconv>
#include <iostream>
#include <thread>
#include <vector>

#include "control.hpp"
#include "grpc_status.hpp"
#include "ipc.hpp"
#include "sim_state.hpp"
#include "toolkit/stop_signals.hpp"

namespace {

using namespace tavri::tools::console_sim;

constexpr const char* kUsage =
    "usage: console-sim [--host 127.0.0.1] [--port 0] [--grpc-port 0] [--control-port 0]\n"
    "                   [--address 192.0.2.10/24]\n";
constexpr unsigned kIoThreads = 2;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t grpc_port = 0;
  std::uint16_t control_port = 0;
  std::string address = "192.0.2.10/24";
};

bool parsePort(const std::string& text, std::uint16_t& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool isLoopback(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Fills `opt`; an error text otherwise (kUsage for --help).
std::string parse(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") return kUsage;
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[++i];
    if (flag == "--host") {
      if (!isLoopback(value)) return "--host: refusing " + value + ", only 127.0.0.0/8 is served";
      opt.host = value;
    } else if (flag == "--port" || flag == "--grpc-port" || flag == "--control-port") {
      auto& port = flag == "--port"        ? opt.port
                   : flag == "--grpc-port" ? opt.grpc_port
                                           : opt.control_port;
      if (!parsePort(value, port)) return flag + ": 0 to 65535";
    } else if (flag == "--address") {
      if (auto parsed = ParseReportedAddress(value); !parsed) {
        return "--address: " + parsed.Err().Text();
      }
      opt.address = value;
    } else {
      return "unknown flag " + flag + "\n" + kUsage;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::string err = parse(argc, argv, opt); !err.empty()) {
    std::cerr << (err == kUsage ? "" : "console-sim: ") << err << (err == kUsage ? "" : "\n");
    return err == kUsage ? 0 : 2;
  }

  // Before any other thread: the signals are taken by its own thread only.
  tavri::toolkit::StopSignals signals;

  boost::asio::io_context io;
  SimState state(*ParseReportedAddress(opt.address));
  IpcServer ipc(io, opt.host, state);
  StatusService status(opt.host);
  ControlServer control(io, opt.host, state, ipc, status);

  for (tavri::Error err :
       {ipc.Listen(opt.port), status.Start(opt.grpc_port), control.Listen(opt.control_port)}) {
    if (err) {
      std::cerr << "console-sim: " << err.Text() << "\n";
      return 1;
    }
  }

  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });

  std::cout << "console-sim: ready port=" << ipc.Port() << " grpc=" << status.Port()
            << " control=" << control.Port() << std::endl;

  signals.Wait();
  status.Stop();
  ipc.Stop();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
