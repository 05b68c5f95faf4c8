// Decode and encode of the wire formats, each beside a memcpy of the same
// bytes in the same run, so the cost reads as a multiple of touching the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "wire/binme_message.hpp"
#include "wire/dcpv4_message.hpp"
#include "wire/discovery_message.hpp"

namespace {

namespace binme = tavri::wire::binme;
namespace dcpv4 = tavri::wire::dcpv4;
namespace discovery = tavri::wire::discovery;
using tavri::wire::Json;
using Buffer = std::vector<std::uint8_t>;

// Copies the characters alone, without a terminating NUL: text("TPL-PORT") gives eight bytes.
Buffer text(std::string_view s) {
  return Buffer(s.begin(), s.end());
}

// Writes v big-endian by filling from the last byte backwards, taking the low byte of v each turn.
// be(8883, 4) gives 00 00 22 B3. A width larger than the value needs is padded with leading zeros;
// a smaller one silently drops the high bytes.
Buffer be(std::uint64_t v, int width) {
  Buffer out(width);
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// A discovery reply as a speaker sends it: a dozen entries, about 200 bytes.
discovery::Message typicalReply() {
  Buffer controller(16);
  // Gives 00, 11, 22 up to FF; 15 * 17 = 255 is the largest product that still fits a byte.
  for (std::uint8_t i = 0; i < 16; ++i) controller[i] = static_cast<std::uint8_t>(i * 17);
  return discovery::Message(
      discovery::kVersionV2, discovery::kCmdDiscovery,
      {{discovery::kTypeMac, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
       {discovery::kTypeMacIP, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 192, 168, 1, 20}},
       {discovery::kTypeFW, text("TPL.v4.1.13.2047")},
       {discovery::kTypeUpTime, be(123456, 4)},
       {discovery::kTypeHostName, text("living-room-speaker")},
       {discovery::kTypePlatform, text("TPL-PORT")},
       {discovery::kTypeSystemID, {0xAA, 0x04}},
       {discovery::kTypeModel, text("Port Pro")},
       {discovery::kTypeVersion, text("4.1.13")},
       {discovery::kTypeAdopted, {1}},
       {discovery::kTypeRevision, be(7, 8)},
       {discovery::kTypePort, be(8883, 4)},
       {discovery::kTypeControllerID, controller},
       {discovery::kTypeHwType, text("0123456789abcdef-port-pro")},
       {discovery::kTypeStartTime, be(1700000000, 8)}});
}

// Mixes strings, integers, a float, a negative number, a boolean and nested objects, so the JSON
// work covers more than one kind of value.
Json statusBody() {
  return Json{{"volume", 35},
              {"mute", false},
              {"source", "airplay"},
              {"state", "playing"},
              {"now_playing",
               {{"title", "Song Title"},
                {"artist", "Some Artist"},
                {"album", "An Album of Songs"},
                {"duration", 245},
                {"position", 12.5}}},
              {"network",
               {{"ip", "192.168.1.20"},
                {"mac", "001A2B3C4D5E"},
                {"rssi", -52},
                {"ssid", "home-network"},
                {"link", "wireless"}}},
              {"firmware", "4.1.13"},
              {"uptime", 123456},
              {"group_id", "4b7b1bde-5f4a-4d0e-9a6f-2f1d1f9b8a11"}};
}

dcpv4::Message statusEvent() {
  dcpv4::Message msg = dcpv4::Event::New("status").Message();
  msg.SetBody(statusBody());
  return msg;
}

// About 64 KiB of device records with varied values, so that zlib has
// realistic work rather than a run of one byte.
Json largeBody() {
  // The fixed seed, and the left-to-right evaluation of the braced fields below, make every call
  // return the same records. The benchmarks that call this separately therefore work on equal
  // bodies.
  std::mt19937 rng(42);
  Json list = Json::array();
  // Serialises the whole list again before each record, so the cost grows with the square of the
  // count; keep calls out of per-iteration code. The text ends at 65536 bytes or slightly more, as
  // the last record may cross the limit.
  while (list.dump().size() < 64 * 1024) {
    // Taken before the push, so ids end in 0000, 0001 and so on, and stay distinct even if the
    // random half repeats.
    const int n = static_cast<int>(list.size());
    list.push_back(Json{{"id", fmt::format("{:08x}-{:04x}", rng(), n)},
                        {"name", fmt::format("speaker-{}", rng() % 1000)},
                        {"volume", static_cast<int>(rng() % 100)},
                        {"rssi", -static_cast<int>(rng() % 90)},
                        {"state", (rng() & 1) ? "CONNECTED" : "DISCONNECTED"}});
  }
  return list;
}

// The baseline shared by the memcpy benchmarks. The destination is allocated once before the loop,
// so an iteration pays for the copy and not for the allocator.
void copyBytes(benchmark::State& state, const Buffer& bytes) {
  Buffer dst(bytes.size());
  // Nothing reads dst, so the compiler could drop the copy. Exposing its pointer and then
  // clobbering memory forces the bytes to be written in every iteration.
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Packed on the first call and kept for the process, so decode, encode and memcpy all count the
// same size.
const Buffer& replyBytes() {
  static const Buffer bytes = typicalReply().Pack().Value();
  return bytes;
}

const Buffer& statusBytes() {
  static const Buffer bytes = statusEvent().Binme().Build().Value();
  return bytes;
}

const binme::Message& largeMessage() {
  // Only the header is taken from the status event; its body is replaced by the large one, with
  // the flag asking for compression.
  static const binme::Message msg =
      binme::Message().SetHeader(statusEvent().Header()->Serialize()).SetBody(largeBody(), true);
  return msg;
}

const Buffer& largeBytes() {
  static const Buffer bytes = largeMessage().Build().Value();
  return bytes;
}

void DiscoveryDecode(benchmark::State& state) {
  // Handing the result to DoNotOptimize keeps the parse from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(discovery::ParseMessage(replyBytes()));
  // Counts packed bytes, which puts the rate in the same unit as the memcpy of that buffer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replyBytes().size()));
}
void DiscoveryEncode(benchmark::State& state) {
  // Built before the loop, so filling in the entries is not timed, only packing them.
  const discovery::Message msg = typicalReply();
  for (auto _ : state) benchmark::DoNotOptimize(msg.Pack());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replyBytes().size()));
}
void DiscoveryMemcpy(benchmark::State& state) {
  copyBytes(state, replyBytes());
}

void StatusEventDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dcpv4::CreateMessage(statusBytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statusBytes().size()));
}
void StatusEventEncode(benchmark::State& state) {
  const dcpv4::Message msg = statusEvent();
  // Binme() is called inside the loop, so going from the event to its frame is timed together with
  // Build().
  for (auto _ : state) benchmark::DoNotOptimize(msg.Binme().Build());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statusBytes().size()));
}
void StatusEventMemcpy(benchmark::State& state) {
  copyBytes(state, statusBytes());
}

void CompressedBodyDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(binme::CreateMessage(largeBytes()));
  // The rate is per compressed byte. If a body shrank to a quarter, the inflated bytes per second
  // would be about four times this figure, which is why the frame size is reported too.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largeBytes().size()));
  state.counters["wire_bytes"] = static_cast<double>(largeBytes().size());
}
void CompressedBodyEncode(benchmark::State& state) {
  // Borrows the shared message, so generating the records is not repeated here.
  const binme::Message& msg = largeMessage();
  for (auto _ : state) benchmark::DoNotOptimize(msg.Build());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largeBytes().size()));
}
void CompressedBodyMemcpy(benchmark::State& state) {
  // Copies the compressed frame; PlainBodyMemcpy copies the uncompressed text.
  copyBytes(state, largeBytes());
}
// The same body carried as compressed raw bytes: inflating alone, no JSON.
void CompressedRawDecode(benchmark::State& state) {
  // Passing the text as a Buffer instead of Json stores it as raw bytes. No header is set either,
  // so this frame differs from the one CompressedBodyDecode reads and its size is counted
  // separately.
  const std::string plain = largeBody().dump();
  const Buffer bytes =
      binme::Message().SetBody(Buffer(plain.begin(), plain.end()), true).Build().Value();
  for (auto _ : state) benchmark::DoNotOptimize(binme::CreateMessage(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// The same 64 KiB body as plain JSON text, to show what inflating adds.
void PlainBodyMemcpy(benchmark::State& state) {
  const std::string plain = largeBody().dump();
  copyBytes(state, Buffer(plain.begin(), plain.end()));
}

// Benchmarks run and print in registration order, so each memcpy appears right below the decode
// and encode it is compared with.
BENCHMARK(DiscoveryDecode);
BENCHMARK(DiscoveryEncode);
BENCHMARK(DiscoveryMemcpy);
BENCHMARK(StatusEventDecode);
BENCHMARK(StatusEventEncode);
BENCHMARK(StatusEventMemcpy);
BENCHMARK(CompressedBodyDecode);
BENCHMARK(CompressedBodyEncode);
BENCHMARK(CompressedBodyMemcpy);
BENCHMARK(CompressedRawDecode);
BENCHMARK(PlainBodyMemcpy);

}  // namespace
