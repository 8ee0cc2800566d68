// Serial mode: forwarding and heartbeats over a pseudo-terminal whose far
// end a scripted CMS answers; every wait of the plugin runs on the fake clock.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "tavisk_fixture.h"

namespace tavisk::testing {
namespace {

using std::chrono::hours;

const std::string k307 = "Exceeded the maximum retransmission times.";

// The CMS at the far end of a serial cable: a pseudo-terminal whose slave
// side the plugin opens; lines cut at DC4 and answered by the script.
class PtyCms {
 public:
  enum class Answer { kAck, kNak, kSilent };
  PtyCms() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    name_ = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyCms() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& Path() const { return name_; }
  void SetAnswer(Answer answer) { answer_ = answer; }
  std::vector<sim::SurgardMessage> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& kind) const {
    size_t n = 0;
    for (auto& l : Lines()) n += l.kind == kind;
    return n;
  }

 private:
  void Run() {
    sim::SurgardSplitter splitter;
    char buffer[512];
    while (!stopping_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (const std::string& raw : splitter.Add(std::string_view(buffer, size_t(n)))) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(sim::ParseSurgardLine(raw));
        }
        const Answer a = answer_.load();
        if (a == Answer::kSilent) continue;
        const char byte = a == Answer::kAck ? '\x06' : '\x15';
        (void)!::write(master_, &byte, 1);
      }
    }
  }
  int master_ = -1;
  int slave_ = -1;  // kept open so that the pair survives the plugin reopening its end
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::atomic<Answer> answer_{Answer::kAck};
  mutable std::mutex mu_;
  std::vector<sim::SurgardMessage> lines_;  // guarded by mu_
  std::thread thread_;
};

class SerialMode : public TaviskFixture {
 protected:
  // The CMS at the other end of the serial line.
  PtyCms& AddPty() {
    pty_ = std::make_unique<PtyCms>();
    EXPECT_FALSE(pty_->Path().empty());
    serialPath_ = pty_->Path();
    serialCmsAcks_ = [this] { pty_->SetAnswer(PtyCms::Answer::kAck); };
    return *pty_;
  }
  std::unique_ptr<PtyCms> pty_;
};

class SerialForwarding : public SerialMode {};
class SerialHeartbeat : public SerialMode {};

TEST_F(SerialForwarding, WithoutAnswerHasFourAttemptsAndReopensThePortAtTheLimit) {
  auto& pty = AddPty();
  pty.SetAnswer(PtyCms::Answer::kSilent);
  Configure({{"mode", 0}, {"retransmissionTimes", 3}});
  StartPlugin();
  ASSERT_TRUE(protocol_->ComClient.IsConnected());
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  EXPECT_EQ(pty.Count("alarm"), 4u);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin read timout"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "NotifyConAbnormal mode:0, Transforward:0"));
  EXPECT_TRUE(protocol_->ComClient.IsConnected());  // reopened
  EXPECT_EQ(protocol_->ComClient.GetState(), cmslink::SerialClient::kStateWorking);
}

TEST_F(SerialForwarding, AcknowledgedAlarm) {
  auto& pty = AddPty();
  Configure({{"mode", 0}, {"compatibility", "MLR2000"}, {"lineNum", "001"}});
  StartPlugin();
  EXPECT_EQ(NotifyOne(Event("k", "ABCD", AlarmContent())).Status, 1);
  ASSERT_EQ(pty.Count("alarm"), 1u);
  EXPECT_EQ(pty.Lines()[0].compatibility, "MLR2000");
  EXPECT_EQ(pty.Lines()[0].text, "501001 18ABCD113001005");
}

TEST_F(SerialHeartbeat, WithoutAnswerListeningOnlyWrites) {
  auto& pty = AddPty();
  pty.SetAnswer(PtyCms::Answer::kSilent);
  Configure({{"mode", 0}, {"heartbeatEnable", true}, {"interval", 30}, {"compatibility", "MLR2000"},
             {"reciverNum", "05"}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return pty.Count("heartbeat") >= 2; }));
  EXPECT_FALSE(log_.Contains("over max retry"));
  EXPECT_EQ(pty.Lines()[0].compatibility, "MLR2000");
  EXPECT_EQ(pty.Lines()[0].receiver, "05");
}

TEST_F(SerialHeartbeat, ListeningForAnswersReopensThePortWhenNoneComes) {
  auto& pty = AddPty();
  pty.SetAnswer(PtyCms::Answer::kSilent);
  Configure({{"mode", 0}, {"heartbeatEnable", true}, {"interval", 30}, {"recvComHeartbeatAck", true}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return log_.Contains("over max retry"); }, hours(1)));
  EXPECT_EQ(pty.Count("heartbeat"), 3u);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "over max retry"));
  ASSERT_TRUE(Until([&] { return log_.Contains("handleHB err over"); }, hours(1)));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "handleHB err begin"));
  EXPECT_TRUE(protocol_->ComClient.IsConnected());  // reopened
  // An answer of any kind is accepted; one without ACK is recorded. (The
  // answers owed to the silent heartbeats are given up first: what the CMS
  // sends before then is counted off against them.)
  pty.SetAnswer(PtyCms::Answer::kNak);
  ASSERT_TRUE(Until([&] { return log_.Contains("HB ack unkonw :[21"); }, hours(1)));
}

}  // namespace
}  // namespace tavisk::testing
