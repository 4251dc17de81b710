// The drive-backup job and the block-job waiters behind it.

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/deadline.h"
#include "qmp/drive_backup.h"

namespace vmkiln::qmp {

using base::Error;
using base::Fail;
using base::Status;
using json = nlohmann::json;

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

// The outcome an event decides, or nullopt when the wait goes on.
std::optional<Status> decide(const EventData& ev) {
  const json& data = ev.data;
  if (!data.is_object()) return std::nullopt;
  // Another kind of job: not ours. An event without "type" is handled.
  if (auto t = data.find("type"); t != data.end() && !(t->is_string() && t->get_ref<const std::string&>() == "backup"))
    return std::nullopt;

  if (ev.event == "BLOCK_JOB_ERROR")
    return Fail(fmt::format("qmp: drive backup: job error: {} - {}", memberText(data, "operation"),
                            memberText(data, "action")));
  if (ev.event == "BLOCK_JOB_CANCELLED") return Fail("qmp: drive backup: cancelled");
  if (ev.event == "BLOCK_JOB_COMPLETED") {
    if (data.contains("error")) return Fail(fmt::format("qmp: drive backup: {}", memberText(data, "error")));
    auto offset = data.find("offset");
    auto len = data.find("len");
    if (offset != data.end() && len != data.end() && offset->is_number() && len->is_number()) {
      const int64_t o = integerPart(*offset), l = integerPart(*len);
      if (o != l) return Fail(fmt::format("qmp: drive backup: write mismatch: {} != {}", o, l));
    }
    return Status{};
  }
  return std::nullopt;  // READY, PENDING and anything else
}

}  // namespace

std::shared_ptr<BlockJobs> BlockJobs::Create() { return std::shared_ptr<BlockJobs>(new BlockJobs()); }

std::vector<Listener> BlockJobs::Listeners() {
  std::vector<Listener> out;
  auto self = shared_from_this();
  for (const char* ev : {"BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED", "BLOCK_JOB_ERROR", "BLOCK_JOB_READY",
                         "BLOCK_JOB_PENDING"})
    out.push_back({ev, [self](QMP&, const EventData& e) { return self->blockStatusHandler(e); }});
  return out;
}

Status BlockJobs::DriveBackup(QMP& q, const std::string& device, const std::string& target, Duration timeout) {
  BlockWaiter waiter{std::make_shared<base::Channel<EventData>>()};
  {
    std::lock_guard lk(mtxBlock);
    pendingBlock[device] = waiter;
  }
  // Every way out withdraws the waiter: first the entry goes, then the closing of `ch` releases
  // any dispatch thread that found the entry before and still tries to hand over its event.
  struct Withdraw {
    BlockJobs& jobs;
    const std::string& device;
    const BlockWaiter& w;
    ~Withdraw() {
      {
        std::lock_guard lk(jobs.mtxBlock);
        if (auto it = jobs.pendingBlock.find(device); it != jobs.pendingBlock.end() && it->second.ch == w.ch)
          jobs.pendingBlock.erase(it);
      }
      w.ch->Close();
    }
  } withdraw{*this, device, waiter};

  json args = {{"compress", false}, {"device", device}, {"format", "qcow2"},
               {"job-id", device},  {"sync", "full"},   {"target", target}};
  if (auto r = q.SendCommand("drive-backup", args); !r) return Fail(r.error());

  // The job's own time limit starts once QEMU accepted the job; nothing restarts it.
  const auto deadline = base::DeadlineAfter(timeout);
  for (;;) {
    auto ev = waiter.ch->ReceiveUntil(deadline);
    if (!ev) return Fail("qmp: drive backup: timeout");
    if (auto outcome = decide(*ev)) return *outcome;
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

  BlockWaiter waiter;
  {
    std::lock_guard lk(mtxBlock);
    auto it = pendingBlock.find(name);
    if (it == pendingBlock.end()) return {};  // nobody waits for this job
    waiter = it->second;
  }
  // Waits until DriveBackup takes the event or withdraws the waiter.
  waiter.ch->Send(ev);
  return {};
}

}  // namespace vmkiln::qmp
