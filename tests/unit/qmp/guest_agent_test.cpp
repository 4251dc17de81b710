// The guest agent's client against a scripted agent on its channel's socket: replies matched by
// the id they repeat, what an earlier exchange left in the channel skipped, the sync's answer after
// the delimiter, bounded waits, error replies.

#include "qmp/guest_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "peer.h"

namespace vmkiln::qmp::test {
namespace {

std::string outcome(const base::Result<json>& r) { return r ? r->dump() : r.error().Text(); }

TEST(GuestAgent, RepliesOfItsOwnIdOnlyAndEveryWaitBounded) {
  TempDir dir;
  Peer agent(dir.File("qga.sock"));
  agent.Bind();
  vmkiln::test::Loop loop;
  auto connected = GuestAgent::Connect(loop.Executor(), agent.Path());
  ASSERT_TRUE(connected) << connected.error().Text();
  auto qga = *connected;
  agent.Accept();

  std::thread script([&] {
    // The sync: the delimiter byte comes first; the answer follows the agent's own delimiter, past
    // a stale reply and half a line left in the channel.
    auto sync = agent.ReadLine();
    ASSERT_TRUE(sync && !sync->empty() && (*sync)[0] == '\xff') << sync.value_or("");
    const json s = json::parse(sync->substr(1));
    agent.Write(R"({"return": "stale", "id": 1})" "\n" R"({"retu)" "\xff" +
                json{{"return", s["arguments"]["id"]}}.dump() + "\n");
    // A command: a reply of another id is dropped, then its own.
    const json freeze = json::parse(agent.ReadLine().value_or("{}"));
    EXPECT_EQ(freeze.value("execute", ""), "guest-fsfreeze-freeze");
    agent.Write(json{{"return", 7}, {"id", freeze["id"].get<uint64_t>() + 100}}.dump() + "\n" +
                json{{"return", 2}, {"id", freeze["id"]}}.dump() + "\n");
    // An error reply.
    const json status = json::parse(agent.ReadLine().value_or("{}"));
    agent.Send({{"error", {{"class", "GenericError"}, {"desc", "not now"}}}, {"id", status["id"]}});
    // No answer at all.
    (void)agent.ReadLine();
  });
  EXPECT_TRUE(loop.Run(qga->Sync(10s)));
  EXPECT_EQ(outcome(loop.Run(qga->Execute("guest-fsfreeze-freeze", nullptr, 10s))), "2");
  EXPECT_EQ(outcome(loop.Run(qga->Execute("guest-fsfreeze-status", nullptr, 10s))), "qga: GenericError: not now");
  EXPECT_EQ(outcome(loop.Run(qga->Execute("guest-fsfreeze-thaw", nullptr, 1s))),
            "qga: guest-fsfreeze-thaw: no answer within 1 s");
  script.join();
  // The channel's end.
  agent.Hangup();
  EXPECT_EQ(outcome(loop.Run(qga->Execute("guest-info", nullptr, 10s))), "qga: the channel has ended");
}

}  // namespace
}  // namespace vmkiln::qmp::test
