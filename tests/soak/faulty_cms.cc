/*
 * Runs a replaceable receiver behind one port. The constructor makes the first receiver with
 * default options and remembers its port. Set changes its answers or, for kDown, stops it; a later
 * Set makes a new receiver on the same port. Each stopped receiver's ledger is merged into
 * retired_, so Ledger covers every receiver that ran.
 */
#include "soak/faulty_cms.h"

namespace soak {

namespace {
// The one table behind ToText and ParseFault, so names and values map both ways.
constexpr std::pair<Fault, std::string_view> kNames[] = {
    {Fault::kAck, "ack"},       {Fault::kNak, "nak"},     {Fault::kDuh, "duh"},
    {Fault::kSilent, "silent"}, {Fault::kClose, "close"}, {Fault::kLate, "late"},
    {Fault::kDown, "down"},     {Fault::kHeartbeatLate, "hb_late"}, {Fault::kHeartbeatNever, "hb_never"},
};
}  // namespace

std::string_view ToText(Fault fault) {
  for (auto& [f, name] : kNames) {
    if (f == fault) return name;
  }
  return "?";
}

bool ParseFault(std::string_view text, Fault* fault) {
  for (auto& [f, name] : kNames) {
    if (name == text) {
      *fault = f;
      return true;
    }
  }
  return false;
}

// port_ is set only when the first receiver started; otherwise it stays 0 and Ok reports false.
FaultyCms::FaultyCms(ReceiverFactory make) : make_(std::move(make)) {
  current_ = make_(sim::ReceiverOptions{});
  if (current_) port_ = current_->Port();
}

FaultyCms::~FaultyCms() { Stop(); }

bool FaultyCms::Ok() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

void FaultyCms::Retire() {
  // The receiver is stopped before its ledger is merged, so the ledger no longer changes.
  if (!current_) return;
  current_->Stop();
  retired_.Merge(current_->Ledger());
  current_.reset();
}

bool FaultyCms::Set(Fault fault) {
  std::lock_guard lock(mu_);
  if (fault == Fault::kDown) {
    Retire();
    return true;
  }
  // After kDown, a new receiver listens on the stored port. If it cannot start, the port stays
  // down and Set returns false.
  if (!current_) {
    sim::ReceiverOptions o;
    o.port = port_;
    current_ = make_(o);
    if (!current_) return false;
  }
  switch (fault) {
    case Fault::kAck: current_->SetAnswer(sim::AnswerMode::kAck); break;
    case Fault::kNak: current_->SetAnswer(sim::AnswerMode::kNak); break;
    case Fault::kDuh: current_->SetAnswer(sim::AnswerMode::kDuh); break;
    case Fault::kSilent: current_->SetAnswer(sim::AnswerMode::kSilent); break;
    case Fault::kClose: current_->SetAnswer(sim::AnswerMode::kClose); break;
    case Fault::kLate: current_->SetAnswer(sim::AnswerMode::kAck, kLateMs); break;
    case Fault::kHeartbeatLate:
      // A turn with an id (an alarm) is acknowledged at once; one without is acknowledged after
      // the delay.
      current_->SetPlan([](std::optional<int> id, int64_t) {
        return faults::Turn{sim::AnswerMode::kAck, id ? 0 : kHeartbeatLateMs};
      });
      break;
    case Fault::kHeartbeatNever:
      current_->SetPlan([](std::optional<int> id, int64_t) {
        return faults::Turn{id ? sim::AnswerMode::kAck : sim::AnswerMode::kSilent, 0};
      });
      break;
    // Already handled above; listed so the switch covers every value.
    case Fault::kDown: break;
  }
  return true;
}

void FaultyCms::Stop() {
  std::lock_guard lock(mu_);
  Retire();
}

std::map<int, faults::AckLedger::Entry> FaultyCms::Ledger() const {
  std::lock_guard lock(mu_);
  // A fresh ledger receives both parts, so retired_ itself is left unchanged.
  faults::AckLedger all;
  all.Merge(retired_);
  if (current_) all.Merge(current_->Ledger());
  return all.All();
}

}  // namespace soak
