/*
 * Runs one repeating task per listener and one request task as chains of handlers on a strand, so
 * the tasks never touch slots and timers at the same time. A listener task goes from runListener
 * to Listen, then to listenEnded, through the retry pause and back; requestTick re-arms its own
 * timer. Decoded messages bypass the strand and go straight into the shared buffer, which
 * GetDiscoveryMessage empties. The counter `active` holds the tasks still alive:
 * RunDiscoverRoutine sets it, endTask lowers it and Stop waits for zero. Handlers share ownership
 * of Impl, which keeps the slots they refer to alive.
 */
#include "framework/discovery/manager.hpp"

#include <execinfo.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "framework/discovery/broadcast_listener.hpp"
#include "framework/discovery/message_buffer.hpp"
#include "framework/discovery/multicast_listener.hpp"
#include "framework/discovery/unicast_listener.hpp"
#include "toolkit/duration.hpp"
#include "toolkit/fault.hpp"

namespace tavri::framework::discovery {

namespace asio = boost::asio;

namespace {

constexpr const char* kListenTag = "discovery routine listen()";
constexpr const char* kRequestTag = "discovery routine sendRequest()";


// The call stack where the fault was caught, as the bracketed list of the
// bytes of its text.
std::string stackDump() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string text;
  // The names come in one allocated block, so a single free releases them all; on null the text
  // stays empty and the result is "[]".
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      text += names[i];
      text += '\n';
    }
    std::free(names);
  }
  std::string out = "[";
  // Decimal byte values separated by spaces: the text "ab\n" becomes "[97 98 10]".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  out += ']';
  return out;
}

}  // namespace

struct Manager::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Slot {
    std::string name;
    std::unique_ptr<UdpListener> listener;
    std::unique_ptr<asio::steady_timer> pause;
  };

  // The parameter `log` is moved into the member first, so later uses go through this->log; the
  // member must stay declared before `buffer` for this to work.
  Impl(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log, ManagerOptions opt)
      : log(std::move(log)),
        options(std::move(opt)),
        strand(asio::make_strand(runtime.Io())),
        request_timer(strand),
        buffer(std::make_shared<MessageBuffer>(this->log)) {
    // The source tag is not needed: every listener feeds the same buffer.
    Trigger store = [buffer = buffer](wire::discovery::Message msg, const std::string&) {
      buffer->Store(std::move(msg));
    };
    auto unicast =
        std::make_unique<UnicastListener>(runtime, this->log, store, options.request_addr);
    // Taken before the unique_ptr moves into its slot; the move does not relocate the listener, so
    // the pointer stays valid as long as the slot owns it.
    finder = unicast.get();
    addSlot("multicast",
            std::make_unique<MulticastListener>(
                runtime, this->log, store, options.interfaces,
                wire::discovery::UdpAddress{options.request_addr.ip, options.listen_port}));
    addSlot("broadcast",
            std::make_unique<BroadcastListener>(runtime, this->log, store, options.listen_port));
    addSlot("unicast", std::move(unicast));
  }

  void addSlot(std::string name, std::unique_ptr<UdpListener> listener) {
    slots.push_back(
        Slot{std::move(name), std::move(listener), std::make_unique<asio::steady_timer>(strand)});
  }

  // A task ends for good: when the manager stops or after a fault.
  void endTask() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }
  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Runs one step of a task; a fault is logged and ends the task.
  template <class F>
  void guarded(const char* tag, F step) {
    // The exception stops here instead of leaving the handler and reaching the thread that runs
    // the io_context. The task is counted out, so Stop does not wait for it.
    try {
      step();
    } catch (...) {
      log->Error("tag: {}, panic: {}, debug: {}", tag, toolkit::FaultText(std::current_exception()),
                 stackDump());
      endTask();
    }
  }

  // On the strand: open the listener and receive until it stops.
  void runListener(Slot& slot) {
    guarded(kListenTag, [&] {
      if (isStopped()) return endTask();
      if (Error err = slot.listener->Reset())
        log->Fatal("reset listener [{}] failed, {}", slot.name, err);
      // The end of listening is reported outside the strand; dispatch brings it back before the
      // slot's timer is touched.
      slot.listener->Listen([self = shared_from_this(), &slot](Error err) {
        asio::dispatch(self->strand, [self, &slot, err] { self->listenEnded(slot, err); });
      });
    });
  }

  void listenEnded(Slot& slot, const Error& err) {
    guarded(kListenTag, [&] {
      if (isStopped()) return endTask();
      const std::string pause = FormatDuration(options.retry_pause);
      if (err) {
        log->Warn("discovery [{}] failed, retry after {}: {}", slot.name, pause, err);
      } else {
        log->Warn("discovery [{}] disconnected, retry after {}", slot.name, pause);
      }
      slot.pause->expires_after(options.retry_pause);
      // The error code is ignored: an expired and a cancelled pause both lead to runListener,
      // which ends the task if the manager has stopped and opens the socket again otherwise.
      slot.pause->async_wait([self = shared_from_this(), &slot](boost::system::error_code) {
        self->runListener(slot);
      });
    });
  }

  // On the strand: one request, then the next one a period later.
  void requestTick() {
    guarded(kRequestTag, [&] {
      if (isStopped()) return endTask();
      // The result is not needed here: after a failed send the next attempt simply follows one
      // period later.
      sendRequest();
      request_timer.expires_after(options.request_period);
      request_timer.async_wait(
          [self = shared_from_this()](boost::system::error_code) { self->requestTick(); });
    });
  }

  Error sendRequest() {
    log->Debug("send discovery request");
    return finder->SendRequest();
  }

  std::shared_ptr<toolkit::Logger> log;
  ManagerOptions options;
  Strand strand;
  asio::steady_timer request_timer;
  std::shared_ptr<MessageBuffer> buffer;
  // Filled only in the constructor: pending handlers hold references to the elements, which a
  // later push_back could invalidate.
  std::vector<Slot> slots;
  Finder* finder = nullptr;

  std::mutex mu;  // stopped, active
  std::condition_variable cv;
  bool stopped = false;
  bool started = false;
  int active = 0;
};

Manager::Manager(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
                 ManagerOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(log), std::move(options))) {}

Manager::~Manager() {
  Stop();
}

void Manager::RunDiscoverRoutine() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    // Set before any task is posted, so that an early endTask has a count to lower; three
    // listeners and the request task give 3 + 1 = 4.
    impl_->active = static_cast<int>(impl_->slots.size()) + 1;
  }
  for (auto& slot : impl_->slots) {
    impl_->log->Info("listen {}", slot.name);
    asio::post(impl_->strand, [self = impl_, &slot] { self->runListener(slot); });
  }
  // Posted after the listeners, so the strand runs the unicast listener's first Reset before the
  // first request needs its socket.
  asio::post(impl_->strand, [self = impl_] { self->requestTick(); });
}

Error Manager::SendRequest() {
  // Runs on the caller's thread rather than on the strand, so it can overlap with a periodic
  // request.
  return impl_->sendRequest();
}

std::map<std::string, wire::discovery::DiscoveryMessage> Manager::GetDiscoveryMessage() {
  auto messages = impl_->buffer->Take();
  if (impl_->log->Enabled(toolkit::Level::Trace)) {
    for (const auto& [mac, msg] : messages) {
      impl_->log->Trace("Got discovery message mac: {}, msg: {}", mac, msg.String());
    }
  }
  return messages;
}

void Manager::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // A second call returns at once without waiting, for example the destructor's after an
    // explicit Stop.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // With no task running there is nothing to wait for, so the listeners are closed directly;
    // RunDiscoverRoutine refuses to start once `stopped` is set.
    if (!impl_->started) {
      for (auto& slot : impl_->slots) slot.listener->ForceClose();
      return;
    }
  }
  // Whatever each task waits for ends now; on the strand, so that a task
  // cannot open its socket again after the close.
  asio::dispatch(impl_->strand, [self = impl_] {
    // A cancelled wait still calls requestTick, which sees `stopped` and ends its task. In the
    // same way a cancelled pause ends in runListener and a closed socket in listenEnded.
    self->request_timer.cancel();
    for (auto& slot : self->slots) {
      slot.pause->cancel();
      slot.listener->ForceClose();
    }
  });
  std::unique_lock lock(impl_->mu);
  // Waiting releases the mutex, which endTask needs in order to lower the count.
  impl_->cv.wait(lock, [this] { return impl_->active == 0; });
}

}  // namespace tavri::framework::discovery
