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
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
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

// Why a wait for a job's next event ended.
enum class Woken { event, stopped, connectionEnded, deadline };

// The waits of one DriveBackup: for the job's next event (queued in `events`, with a Notify of
// `wake`), for `stop`, for the end of the connection, with a deadline.
class JobWait {
 public:
  JobWait(QMP& conn, std::deque<EventData>& queue, base::loop::Wakeup& queued, base::loop::Flag* stopFlag)
      : q(conn), events(queue), wake(queued), stop(stopFlag) {}
  JobWait(const JobWait&) = delete;
  JobWait& operator=(const JobWait&) = delete;

  // The next thing that ends the wait, in this order: an event (into `ev`), the connection's end,
  // `stop` (unless `heedStop` is false), the deadline.
  Task<Woken> Next(base::Clock::time_point deadline, EventData& ev, bool heedStop = true) {
    for (;;) {
      if (!events.empty()) {
        ev = std::move(events.front());
        events.pop_front();
        co_return Woken::event;
      }
      if (q.Ended().IsSet()) co_return Woken::connectionEnded;
      const bool watchStop = heedStop && stop;
      if (watchStop && stop->IsSet()) co_return Woken::stopped;
      if (base::Clock::now() >= deadline) co_return Woken::deadline;
      if (watchStop)
        co_await (wake.Wait() || q.Ended().Wait() || stop->Wait() || base::loop::SleepUntil(deadline));
      else
        co_await (wake.Wait() || q.Ended().Wait() || base::loop::SleepUntil(deadline));
    }
  }

 private:
  QMP& q;
  std::deque<EventData>& events;
  base::loop::Wakeup& wake;
  base::loop::Flag* const stop;
};

// Cancels the job `device` and waits at most kJobEndWait for its end; the outcome is `reason`,
// with what kept the job from ending when it did not.
Task<Status> cancelJob(QMP& q, const std::string& device, JobWait& wait, Error reason) {
  std::optional<Error> refused;
  // A job that has just ended is no longer there to cancel; its end is awaited all the same.
  // The arguments are made before the co_await: g++ 12 cannot keep an initializer list's array
  // across one.
  json args = {{"device", device}};
  const auto r = co_await q.SendCommand("block-job-cancel", std::move(args));
  if (!r) refused = r.error();
  const auto deadline = base::DeadlineAfter(BlockJobs::kJobEndWait);
  for (;;) {
    EventData ev;
    const Woken woken = co_await wait.Next(deadline, ev, /*heedStop=*/false);
    switch (woken) {
      case Woken::event:
        if (const News n = newsOf(ev); n == News::completed || n == News::cancelled) co_return Fail(reason);
        continue;
      case Woken::connectionEnded:
      case Woken::stopped:
        co_return Fail(reason);
      case Woken::deadline:
        if (refused)
          co_return Fail(Error::Join(reason.Text() + "; block-job-cancel: " + refused->Text(), {reason, *refused}));
        co_return Fail(fmt::format("{}; the job did not end within {} s of its cancel", reason.Text(),
                                   std::chrono::duration_cast<std::chrono::seconds>(BlockJobs::kJobEndWait).count()));
    }
  }
}

}  // namespace

std::pair<std::string, json> BackupCommand(const BackupJob& job) {
  json backup = {{"compress", false}, {"device", job.device}, {"format", "qcow2"},
                 {"job-id", job.device}, {"sync", "full"},        {"target", job.target}};
  if (!job.bitmap.empty()) {
    backup["sync"] = "bitmap";
    backup["bitmap"] = job.bitmap;
    backup["bitmap-mode"] = "never";
  }
  if (job.speed > 0) backup["speed"] = job.speed;
  if (!job.add) return {"drive-backup", std::move(backup)};
  const json add = {{"node", job.device}, {"name", job.add->name}, {"persistent", job.add->persistent}};
  json actions = json::array();
  actions.push_back({{"type", "block-dirty-bitmap-add"}, {"data", add}});
  actions.push_back({{"type", "drive-backup"}, {"data", std::move(backup)}});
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
  const std::string device = job.device;
  const auto self = shared_from_this();
  const auto conn = q.shared_from_this();
  BlockWaiter waiter(co_await asio::this_coro::executor);
  pendingBlock[device] = &waiter;
  // Every way out (a cancelled call too) withdraws the waiter: events that come later find
  // nobody and are dropped.
  base::ArmedScopeGuard withdraw([this, &device, &waiter] {
    if (auto it = pendingBlock.find(device); it != pendingBlock.end() && it->second == &waiter)
      pendingBlock.erase(it);
  });
  JobWait wait(q, waiter.events, waiter.wake, stop);
  if (stop && stop->IsSet()) co_return Fail("qmp: drive backup: stopped");

  auto command = BackupCommand(job);
  auto accepted = co_await q.SendCommand(std::move(command.first), std::move(command.second));
  VMKILN_CO_CHECK(std::move(accepted));
  if (started) *started = true;

  // The job's own time limit starts once QEMU accepted the job; nothing restarts it. A job error
  // shortens it: the job's end, which gives the cause, follows at once.
  auto deadline = base::DeadlineAfter(timeout);
  std::optional<Error> jobError;
  for (;;) {
    EventData ev;
    const Woken woken = co_await wait.Next(deadline, ev);
    switch (woken) {
      case Woken::event:
        switch (const News n = newsOf(ev)) {
          case News::error:
            if (!jobError) {
              jobError = Error(fmt::format("qmp: drive backup: job error: {} - {}", memberText(ev.data, "operation"),
                                           memberText(ev.data, "action")));
              deadline = std::min(deadline, base::DeadlineAfter(kJobEndWait));
            }
            continue;
          case News::completed:
          case News::cancelled:
            co_return outcomeOf(n, ev, jobError);
          case News::nothing:
            continue;
        }
        continue;
      case Woken::connectionEnded:
        co_return Fail("qmp: drive backup: the connection to QEMU has ended");
      case Woken::stopped:
      case Woken::deadline:
        break;
    }
    const Error reason = woken == Woken::stopped ? Error("qmp: drive backup: stopped")
                         : jobError              ? *jobError
                                                 : Error("qmp: drive backup: timeout");
    const Status cancelled = co_await cancelJob(q, device, wait, reason);
    co_return cancelled;
  }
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
  it->second->wake.Notify();
  return {};
}

}  // namespace vmkiln::qmp
