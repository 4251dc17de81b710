// The drive-backup job and the block-job waiters behind it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "qmp/drive_backup.h"

namespace vmkiln::qmp {

using base::Error;
using base::Fail;
using base::Status;
using base::loop::Task;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// An event member as the error texts print it: a text as it is, another value as JSON.
std::string memberText(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return "unknown";
  if (it->is_string()) return it->get<std::string>();
  return base::DumpJsonReplacing(*it);
}

// The integer part of a number, truncated toward zero (saturating outside int64's range).
int64_t integerPart(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// What an event says of a backup job.
enum class News { nothing, error, completed, cancelled };

News newsOf(const EventData& ev) {
  const json& data = ev.data;
  if (!data.is_object()) return News::nothing;
  // Another kind of job: not ours. An event without "type" is handled.
  if (auto t = data.find("type"); t != data.end() && !(t->is_string() && t->get_ref<const std::string&>() == "backup"))
    return News::nothing;
  if (ev.event == "BLOCK_JOB_ERROR") return News::error;
  if (ev.event == "BLOCK_JOB_CANCELLED") return News::cancelled;
  if (ev.event == "BLOCK_JOB_COMPLETED") return News::completed;
  return News::nothing;  // READY, PENDING and anything else
}

// The outcome of a job's end; `jobError` is the job error it reported before, if any.
Status outcomeOf(News end, const EventData& ev, const std::optional<Error>& jobError) {
  const json& data = ev.data;
  if (end == News::cancelled) return Fail(jobError ? *jobError : Error("qmp: drive backup: cancelled"));
  if (data.contains("error")) {
    const Error cause(memberText(data, "error"));
    return Fail(jobError ? Error::Wrap(jobError->Text(), cause) : Error::Wrap("qmp: drive backup", cause));
  }
  if (jobError) return Fail(*jobError);
  auto offset = data.find("offset");
  auto len = data.find("len");
  if (offset != data.end() && len != data.end() && offset->is_number() && len->is_number()) {
    const int64_t o = integerPart(*offset), l = integerPart(*len);
    if (o != l) return Fail(fmt::format("qmp: drive backup: write mismatch: {} != {}", o, l));
  }
  return Status{};
}

// The cancel of a job that has not ended: its reason, the cancel's own refusal, when its end is
// given up on.
struct Cancel {
  Error reason;
  std::optional<Error> refused;
  base::Clock::time_point giveUp;
};

// What the wait knows of one job of the group.
struct Job {
  std::string device;
  base::Clock::time_point deadline;
  std::optional<Error> jobError;  // a BLOCK_JOB_ERROR came; its end gives the cause
  std::optional<Cancel> cancel;
  std::optional<Status> outcome;  // set once the job's wait is over
};

// The outcome of a cancelled job that ended, or whose end was not seen in time.
Status cancelledOutcome(const Cancel& c, bool ended) {
  if (ended) return Fail(c.reason);
  if (c.refused) return Fail(Error::Join(c.reason.Text() + "; block-job-cancel: " + c.refused->Text(), {c.reason, *c.refused}));
  return Fail(fmt::format("{}; the job did not end within {} s of its cancel", c.reason.Text(),
                          std::chrono::duration_cast<std::chrono::seconds>(BlockJobs::kJobEndWait).count()));
}

// Cancels the job (block-job-cancel, whose reply is awaited at most the connection's command
// timeout) and gives its end kJobEndWait. A job that has just ended is no longer there to cancel;
// its end is awaited all the same.
Task<> cancelJob(QMP& q, Job& job, const Error& reason) {
  job.cancel = Cancel{reason, std::nullopt, {}};
  // The arguments are made before the co_await: g++ 12 cannot keep an initializer list's array
  // across one.
  json args = {{"device", job.device}};
  const auto r = co_await q.SendCommand("block-job-cancel", std::move(args));
  if (!r) job.cancel->refused = r.error();
  job.cancel->giveUp = base::DeadlineAfter(BlockJobs::kJobEndWait);
}

}  // namespace

namespace {

// The drive-backup arguments of `job`.
json backupArguments(const BackupJob& job) {
  json backup = {{"compress", false}, {"device", job.device}, {"format", "qcow2"},
                 {"job-id", job.device}, {"sync", "full"},        {"target", job.target}};
  if (!job.bitmap.empty()) {
    backup["sync"] = "bitmap";
    backup["bitmap"] = job.bitmap;
    backup["bitmap-mode"] = "never";
  }
  if (job.speed > 0) backup["speed"] = job.speed;
  return backup;
}

}  // namespace

std::pair<std::string, json> BackupCommand(const std::vector<BackupJob>& jobs) {
  if (jobs.size() == 1 && !jobs.front().add) return {"drive-backup", backupArguments(jobs.front())};
  json actions = json::array();
  for (const auto& job : jobs) {
    if (job.add) {
      const json add = {{"node", job.device}, {"name", job.add->name}, {"persistent", job.add->persistent}};
      actions.push_back({{"type", "block-dirty-bitmap-add"}, {"data", add}});
    }
    actions.push_back({{"type", "drive-backup"}, {"data", backupArguments(job)}});
  }
  return {"transaction", json{{"actions", std::move(actions)}}};
}

base::Result<std::map<std::string, BlockNode>> BlockNodesOf(const json& reply) {
  if (!reply.is_array()) return Fail("qmp: query-named-block-nodes: not a list of nodes");
  std::map<std::string, BlockNode> nodes;
  for (const auto& n : reply) {
    if (!n.is_object() || !n.contains("node-name") || !n["node-name"].is_string()) continue;
    BlockNode node;
    if (const auto d = n.find("drv"); d != n.end() && d->is_string()) node.driver = d->get<std::string>();
    if (const auto b = n.find("dirty-bitmaps"); b != n.end() && b->is_array())
      for (const auto& m : *b) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        const auto flag = [&m](const char* key) { return m.contains(key) && m[key].is_boolean() && m[key].get<bool>(); };
        const auto count = m.find("count");
        node.bitmaps.push_back({m["name"].get<std::string>(), flag("persistent"), flag("inconsistent"), flag("busy"),
                                count != m.end() && count->is_number_integer() ? count->get<int64_t>() : 0});
      }
    nodes.emplace(n["node-name"].get<std::string>(), std::move(node));
  }
  return nodes;
}

Task<base::Result<std::map<std::string, BlockNode>>> QueryBlockNodes(QMP& q) {
  json args = {{"flat", true}};
  auto reply = co_await q.SendCommand("query-named-block-nodes", std::move(args));
  VMKILN_CO_TRY(nodes, std::move(reply));
  co_return BlockNodesOf(nodes);
}

Task<Status> RemoveDirtyBitmap(QMP& q, std::string node, std::string name) {
  json args = {{"node", node}, {"name", name}};
  auto reply = co_await q.SendCommand("block-dirty-bitmap-remove", std::move(args));
  if (!reply) co_return Fail(reply.error());
  co_return Status{};
}

std::shared_ptr<BlockJobs> BlockJobs::Create() { return std::shared_ptr<BlockJobs>(new BlockJobs()); }

Task<Status> BlockJobs::DriveBackup(QMP& q, std::string device, std::string target, Duration timeout,
                                    base::loop::Flag* stop) {
  BackupJob job;
  job.device = std::move(device);
  job.target = std::move(target);
  const Status r = co_await DriveBackup(q, std::move(job), timeout, stop);
  co_return r;
}

Task<Status> BlockJobs::DriveBackup(QMP& q, BackupJob job, Duration timeout, base::loop::Flag* stop, bool* started) {
  std::vector<BackupJob> one;
  one.push_back(std::move(job));
  auto outcomes = co_await Backups(q, std::move(one), timeout, stop, started);
  co_return std::move(outcomes.front());
}

Task<std::vector<Status>> BlockJobs::Backups(QMP& q, std::vector<BackupJob> jobs, Duration timeout,
                                             base::loop::Flag* stop, bool* started,
                                             std::function<Task<>()> whenSent) {
  const auto self = shared_from_this();
  const auto conn = q.shared_from_this();
  base::loop::Wakeup wake(co_await asio::this_coro::executor);
  std::vector<BlockWaiter> waiters(jobs.size(), BlockWaiter{{}, &wake});
  std::vector<Job> group(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    group[i].device = jobs[i].device;
    pendingBlock[jobs[i].device] = &waiters[i];
  }
  // Every way out (a cancelled call too) withdraws the waiters: events that come later find
  // nobody and are dropped.
  base::ArmedScopeGuard withdraw([this, &jobs, &waiters] {
    for (size_t i = 0; i < jobs.size(); ++i)
      if (auto it = pendingBlock.find(jobs[i].device); it != pendingBlock.end() && it->second == &waiters[i])
        pendingBlock.erase(it);
  });
  const auto all = [&group](const Status& st) {
    std::vector<Status> out;
    for (size_t i = 0; i < group.size(); ++i) out.push_back(st);
    return out;
  };
  if (stop && stop->IsSet()) co_return all(Fail("qmp: drive backup: stopped"));

  auto command = BackupCommand(jobs);
  auto accepted = co_await q.SendCommand(std::move(command.first), std::move(command.second));
  if (whenSent) co_await whenSent();
  if (!accepted) co_return all(Fail(accepted.error()));
  if (started) *started = true;

  // Each job's own time limit starts once QEMU accepted the jobs; nothing restarts it. A job error
  // shortens it: the job's end, which gives the cause, follows at once.
  for (auto& j : group) j.deadline = base::DeadlineAfter(timeout);
  const Error stopped("qmp: drive backup: stopped");
  const Error withOthers("qmp: drive backup: cancelled with the other drives' copies");
  const Error timedOut("qmp: drive backup: timeout");
  for (;;) {
    // What came for each job.
    for (size_t i = 0; i < group.size(); ++i) {
      Job& j = group[i];
      while (!j.outcome && !waiters[i].events.empty()) {
        const EventData ev = std::move(waiters[i].events.front());
        waiters[i].events.pop_front();
        const News n = newsOf(ev);
        if (n == News::error && !j.jobError && !j.cancel) {
          j.jobError = Error(fmt::format("qmp: drive backup: job error: {} - {}", memberText(ev.data, "operation"),
                                         memberText(ev.data, "action")));
          j.deadline = std::min(j.deadline, base::DeadlineAfter(kJobEndWait));
        } else if (n == News::completed || n == News::cancelled) {
          j.outcome = j.cancel ? cancelledOutcome(*j.cancel, true) : outcomeOf(n, ev, j.jobError);
        }
      }
    }
    if (q.Ended().IsSet())
      for (auto& j : group)
        if (!j.outcome)
          j.outcome = j.cancel ? cancelledOutcome(*j.cancel, true)
                               : Fail("qmp: drive backup: the connection to QEMU has ended");
    // A job that must end: the stop, its own limit, another job's failure. One whose cancel has not
    // brought its end in time is given up on.
    const bool othersFailed = std::ranges::any_of(group, [](const Job& j) { return j.outcome && !*j.outcome; });
    const auto now = base::Clock::now();
    for (auto& j : group) {
      if (j.outcome) continue;
      if (j.cancel) {
        if (now >= j.cancel->giveUp) j.outcome = cancelledOutcome(*j.cancel, false);
        continue;
      }
      // (The reason is made before the co_await: g++ 12 does not keep a temporary made in a
      // co_await expression alive across it.)
      std::optional<Error> why;
      if (stop && stop->IsSet()) why = stopped;
      else if (now >= j.deadline) why = j.jobError ? *j.jobError : timedOut;
      else if (othersFailed) why = withOthers;
      if (why) co_await cancelJob(q, j, *why);
    }
    if (std::ranges::all_of(group, [](const Job& j) { return j.outcome.has_value(); })) break;
    // A cancel's reply may have come with events: look again before waiting.
    if (std::ranges::any_of(waiters, [](const BlockWaiter& w) { return !w.events.empty(); })) continue;

    auto next = base::Clock::time_point::max();
    bool heedStop = false;
    for (const auto& j : group) {
      if (j.outcome) continue;
      next = std::min(next, j.cancel ? j.cancel->giveUp : j.deadline);
      heedStop = heedStop || !j.cancel;
    }
    heedStop = heedStop && stop && !stop->IsSet();
    if (heedStop)
      co_await (wake.Wait() || q.Ended().Wait() || stop->Wait() || base::loop::SleepUntil(next));
    else
      co_await (wake.Wait() || q.Ended().Wait() || base::loop::SleepUntil(next));
  }
  std::vector<Status> outcomes;
  for (auto& j : group) outcomes.push_back(std::move(*j.outcome));
  co_return outcomes;
}

Status BlockJobs::blockStatusHandler(const EventData& ev) {
  const json& data = ev.data;
  if (!data.is_object()) return {};
  std::string name;
  if (auto d = data.find("device"); d != data.end() && d->is_string())
    name = d->get<std::string>();
  else if (auto i = data.find("id"); i != data.end() && i->is_string())
    name = i->get<std::string>();
  else
    return {};

  auto it = pendingBlock.find(name);
  if (it == pendingBlock.end()) return {};  // nobody waits for this job
  it->second->events.push_back(ev);
  it->second->wake->Notify();
  return {};
}

}  // namespace vmkiln::qmp
