#include "common/processor_id.h"

#include <mutex>

#include "common/applog.h"
#include "platform/processor_id.h"

namespace common {
namespace {

struct State {
  std::mutex mu;
  ProcessorIdSource source;  // guarded by mu; empty means the platform read
  std::string id;            // guarded by mu; empty until a read succeeded
};

State& Global() {
  static State* state = new State();
  return *state;
}

}  // namespace

std::string GetProcessorId() {
  State& state = Global();
  std::lock_guard lock(state.mu);
  if (!state.id.empty()) return state.id;
  std::string error;
  std::optional<std::string> id =
      state.source ? state.source(&error) : platform::ReadProcessorId(&error);
  if (id && !id->empty()) {
    state.id = *id;
    return state.id;
  }
  // A source that simply reports no processor has no error to tell.
  if (!error.empty()) applog::Error("err:{}", error);
  applog::Error("Failed to get id:{}", "");
  return "";
}

void SetProcessorIdSourceForTest(ProcessorIdSource source) {
  State& state = Global();
  std::lock_guard lock(state.mu);
  state.source = std::move(source);
  state.id.clear();
}

}  // namespace common
