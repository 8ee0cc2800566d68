// Throughput of the JSON codec on the largest text the plugins handle: a
// Notify array of 1000 events, each carrying its device payload as JSON text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "types/event_records.h"
#include "types/json.h"

namespace {

using types::InterEventData;
using types::SIAEventData;
using Notify = std::vector<std::optional<InterEventData>>;

// Events in the sample array that SampleText encodes once.
constexpr int kEvents = 1000;

// Event `i` of the sample; every value derives from `i` alone so that other
// implementations can rebuild the same text.
InterEventData SampleEvent(int i) {
  SIAEventData s;
  s.UTC = 1711029909 + i;
  s.RealUTC = 1711029909 + i;
  s.Format = 1;
  // With i = 5 this gives "18113" + "15" + "0" + "105", that is "18113150105"; the parts repeat
  // every 90 and 900 events.
  s.MessageData = fmt::format("18113{}0{}", 10 + i % 90, 100 + i % 900);
  s.URLInfo.emplace();
  s.URLInfo->Step = 1 + i % 2;
  // The last address octet cycles with i % 250, so i = 260 uses 10.0.0.10.
  s.URLInfo->URL = fmt::format("https://10.0.0.{}:8443/storage/pic?id={}&token=ab12cd34ef56", i % 250, i);
  s.URLInfo->URLState = 1;
  s.URLInfo->FileType = 1 + i % 2;
  s.URLInfo->AlarmId = fmt::format("ALM-{}", 900000 + i);
  s.DeviceInfo.emplace();
  s.DeviceInfo->MachineName = fmt::format("Hub <Office {}>", i % 40);
  // The UUID tail is a 12-digit number, 100000000000 + i, so i = 7 ends in 100000000007.
  s.DeviceInfo->DevUUID = fmt::format("6b3f0c2e-9a41-4d7b-8e15-{}", 100000000000 + i);
  s.AreaInfo.emplace();
  for (int a = 0; a < 2; ++a) {
    types::SIAEventAreaInfo area;
    area.Index = a + 1;
    area.Name = fmt::format("Area {} & hall", a + 1);
    s.AreaInfo->push_back(area);
  }
  s.UserInfo.emplace();
  s.UserInfo->ID = std::to_string(i % 16);
  // The embedded double quotes must be escaped by the encoder, so every payload exercises string
  // escaping.
  s.UserInfo->Name = fmt::format("User \"{}\"", i % 16);
  s.ChannelInfo.emplace();
  s.ChannelInfo->Index = i % 8;
  s.ChannelInfo->Name = fmt::format("Camera {}", i % 8);
  s.EventType = "Intrusion";
  s.Description = fmt::format("Burglary alarm in zone {}", i % 64);

  InterEventData e;
  e.Id = i;
  e.EventName = "Burglary alarm";
  e.DeviceName = fmt::format("Hub {}", i % 40);
  e.DeviceId = fmt::format("DEV{}", 100000 + i);
  e.OriginalCode = "E130";
  e.EventCode = "E130";
  e.EventTime = "2024-03-21 15:05:09";
  e.HasPicOrVideo = i % 2;
  e.DeviceSn = fmt::format("SN{}", 500000 + i);
  // Content carries the payload already encoded as JSON text; the outer Encode then writes it as a
  // quoted string, escaping it a second time.
  e.Content = types::json::Encode(s);
  e.Key = fmt::format("key-{}", i);
  e.LocalStatus = 0;
  return e;
}

// Function-local static: the text is encoded on the first call only, and every benchmark shares
// it, keeping the build out of the timings.
const std::string& SampleText() {
  static const std::string text = [] {
    Notify events;
    for (int i = 0; i < kEvents; ++i) events.emplace_back(SampleEvent(i));
    return types::json::Encode(events);
  }();
  return text;
}

void BM_DecodeNotify(benchmark::State& state) {
  const std::string& text = SampleText();
  for (auto _ : state) {
    // A fresh vector and error string each iteration, so the allocations of a full decode are part
    // of the measured time.
    Notify events;
    std::string error;
    if (!types::json::Decode(text, &events, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeNotify)->Unit(benchmark::kMillisecond);

// What Notify does with its argument: decode the array, give every event a
// result, encode the array as the reply.
void BM_DecodeEncodeNotify(benchmark::State& state) {
  const std::string& text = SampleText();
  std::string out;
  for (auto _ : state) {
    Notify events;
    std::string error;
    if (!types::json::Decode(text, &events, &error)) state.SkipWithError(error.c_str());
    // Every element is dereferenced; the sample holds no null entries, so each optional has a
    // value after decoding.
    for (auto& e : events) e->Status = 1;
    if (!types::json::Encode(events, &out, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  // Bytes processed count the input text, not the reply; its size is also reported on its own as a
  // counter.
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeEncodeNotify)->Unit(benchmark::kMillisecond);

// The per-event payload decode the event handlers run on `content`.
void BM_DecodePayloads(benchmark::State& state) {
  // The outer array is decoded once, before timing, so only the per-event payload decodes are
  // measured.
  Notify events;
  std::string error;
  (void)types::json::Decode(SampleText(), &events, &error);
  int64_t bytes = 0;
  // Throughput is based on the summed payload lengths, not the whole array text.
  for (const auto& e : events) bytes += static_cast<int64_t>(e->Content->size());
  for (auto _ : state) {
    for (const auto& e : events) {
      SIAEventData s;
      if (!types::json::Decode(*e->Content, &s, &error)) state.SkipWithError(error.c_str());
      // Touching Format keeps the decoded result alive so the decode is not optimised away.
      benchmark::DoNotOptimize(s.Format);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_DecodePayloads)->Unit(benchmark::kMillisecond);

}  // namespace
