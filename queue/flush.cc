#include "queue/flush.h"

#include <memory>
#include <span>
#include <vector>

#include "console/files.h"
#include "console/run_lock.h"
#include "mime/message_form.h"
#include "smtp/client.h"

namespace quillpost {

// An entry this flush holds, with its message as it goes out again.
struct Flusher::Held {
  std::string name;
  RunLock lock;
  QueueEntry entry;
  FileHandle text;
  std::vector<size_t> tried;  // the entry's index of each recipient of the envelope
  Envelope envelope;
  MessageContent content;
  std::vector<RecipientResult> results;  // one per recipient of the envelope
  std::vector<bool> settled;
  bool abandoned = false;
};

namespace {

using Held = Flusher::Held;

// The entry as the results leave it: the recipients served gone, the others with their last
// reply (those not tried yet keep theirs).
QueueEntry Recorded(const Held& held) {
  QueueEntry left = held.entry;
  left.recipients.clear();
  size_t k = 0;
  for (size_t i = 0; i < held.entry.recipients.size(); ++i) {
    QueuedRecipient recipient = held.entry.recipients[i];
    if (k < held.tried.size() && held.tried[k] == i) {
      const RecipientResult& result = held.results[k++];
      if (result.accepted) continue;
      recipient.reply = result.reply;
      recipient.retry = result.retry;
    }
    left.recipients.push_back(recipient);
  }
  return left;
}

// One message of a session: the recipients of a held entry it carries (all those to retry, or
// those a broken session left untried).
struct Route {
  Held* held;
  std::vector<size_t> recipients{};  // the held envelope's index of each recipient sent
  Envelope envelope{};
  DeliveryReport report{};
};

// Passes the delivery's events on, and writes each result into its entry as soon as it is
// known: a flush killed after an acceptance never sends that recipient a second copy.
class Recorder : public DeliveryEvents {
 public:
  Recorder(const QueueStore& store, DeliveryEvents& delivery, FlushEvents& events)
      : store_(store), delivery_(delivery), events_(events) {}

  void Route(std::vector<struct Route>* routes, SmtpClient* client) {
    routes_ = routes;
    client_ = client;
  }

  void OnConnected(const std::string& host, const std::string& address) override {
    delivery_.OnConnected(host, address);
  }
  void OnRecipient(size_t message, const Address& recipient) override {
    delivery_.OnRecipient(message, recipient);
  }
  void OnProblem(const std::string& text) override { delivery_.OnProblem(text); }
  void OnDebug(const std::string& text) override { delivery_.OnDebug(text); }
  bool GoOn() override { return delivery_.GoOn(); }
  TransferObserver* Progress() override { return delivery_.Progress(); }

  void OnResult(size_t message, size_t recipient, const RecipientResult& result) override {
    delivery_.OnResult(message, recipient, result);
    struct Route& route = (*routes_)[message];
    Held& held = *route.held;
    const size_t k = route.recipients[recipient];
    held.results[k] = result;
    held.settled[k] = true;
    if (held.abandoned) return;
    std::string reason;
    if (!store_.Update(held.name, Recorded(held), reason)) {
      // Going on would send again, at the next flush, everything delivered from now on.
      held.abandoned = true;
      events_.OnRecordFailed(held.name, reason);
      client_->Abandon(message);
    }
  }

 private:
  const QueueStore& store_;
  DeliveryEvents& delivery_;
  FlushEvents& events_;
  std::vector<struct Route>* routes_ = nullptr;
  SmtpClient* client_ = nullptr;
};

// Takes an entry for this flush, or says why not. Null when it is not to be retried.
std::unique_ptr<Held> Take(const QueueStore& store, const std::string& name, RunLock* lock,
                           FlushEvents& events, const FlushClock& clock, size_t& left) {
  auto held = std::make_unique<Held>();
  held->name = name;
  if (lock != nullptr) held->lock = std::move(*lock);
  switch (lock != nullptr ? RunLock::Result::kTaken : held->lock.Take(store.LockPath(name), 0)) {
    case RunLock::Result::kTaken:
      break;
    case RunLock::Result::kBusy:
      // Another flush (or a delivery) has it: it is theirs to count.
      events.OnEntrySkipped(name, "in use by another run, skipped.");
      return nullptr;
    case RunLock::Result::kFailed:
      events.OnEntrySkipped(name, "cannot lock it, skipped.");
      ++left;
      return nullptr;
  }
  std::string reason;
  if (!store.Read(name, held->entry, reason)) {
    // Delivered and removed by another flush since the list was read: nothing left of it.
    if (!store.Exists(name)) return nullptr;
    events.OnEntrySkipped(name, "refused: " + reason + ".");
    ++left;
    return nullptr;
  }
  QueueEntry& entry = held->entry;
  if (entry.recipients.empty()) {
    store.Drop(name);
    events.OnEntrySkipped(name, "no recipient left, removed.");
    return nullptr;
  }
  const size_t to_retry = entry.RetryCount();
  if (to_retry == 0) {
    events.OnEntrySkipped(name, "nothing to retry.");
    return nullptr;
  }
  // The text and the copies are checked here too, so that a planted one ends this entry and
  // not the flush.
  std::vector<std::string> copies;
  for (size_t i = 0; i < entry.attachment_names.size(); ++i) {
    copies.push_back(store.AttachmentPath(name, i));
  }
  for (const std::string& path : copies) {
    if (!OpenOwnRegularFile(path, OwnFileOpen::kRead, reason).valid()) {
      events.OnEntrySkipped(name, "refused: " + reason + ".");
      left += to_retry;
      return nullptr;
    }
  }
  held->text = OpenOwnRegularFile(store.MessagePath(name), OwnFileOpen::kRead, reason);
  if (!held->text.valid()) {
    events.OnEntrySkipped(name, "refused: " + reason + ".");
    left += to_retry;
    return nullptr;
  }
  if (Expired(entry.queued, clock)) {
    events.OnEntrySkipped(name, "expired, not retried.");
    return nullptr;
  }
  events.OnEntryTried(name, to_retry, entry.recipients.size());
  held->envelope = Envelope{.sender = entry.sender,
                            .subject = entry.subject,
                            .date_line = entry.date_line,
                            .message_id_line = entry.message_id_line};
  for (size_t i = 0; i < entry.recipients.size(); ++i) {
    if (!entry.recipients[i].retry) continue;
    held->tried.push_back(i);
    held->envelope.recipients.push_back(Address::Of(entry.recipients[i].address));
    held->results.push_back({.address = entry.recipients[i].address,
                             .retry = true,
                             .reply = entry.recipients[i].reply});
  }
  held->settled.assign(held->tried.size(), false);
  held->content = MessageContent{.fd = held->text.get(),
                                 .header_from_file = entry.header_from_file,
                                 .header_lines = entry.header_lines,
                                 .footer_lines = entry.footer_lines,
                                 .attachments = copies,
                                 .attachment_names = entry.attachment_names,
                                 .boundary = entry.boundary};
  return held;
}

// The routes for every recipient of the held entries not settled yet.
std::vector<Route> Unsettled(std::vector<std::unique_ptr<Held>>& held) {
  std::vector<Route> routes;
  for (auto& h : held) {
    if (h->abandoned) continue;
    Route route{.held = h.get(), .envelope = h->envelope};
    route.envelope.recipients.clear();
    for (size_t k = 0; k < h->tried.size(); ++k) {
      if (h->settled[k]) continue;
      route.recipients.push_back(k);
      route.envelope.recipients.push_back(h->envelope.recipients[k]);
    }
    if (!route.recipients.empty()) routes.push_back(std::move(route));
  }
  return routes;
}

// One session over the routes; false when it ended before all were tried.
bool Session(Connector& connector, Recorder& recorder, std::vector<Route>& routes,
             std::string& failure) {
  SmtpClient client(connector, recorder);
  recorder.Route(&routes, &client);
  if (!client.Open()) {
    failure = client.failure();
    return false;
  }
  std::vector<MessageToSend> messages;
  for (Route& route : routes) {
    messages.push_back({&route.envelope, &route.held->content, &route.report});
  }
  const bool whole = client.Send(messages);
  failure = client.failure();
  client.Close();
  return whole;
}

}  // namespace

bool Expired(long long queued, const FlushClock& clock) {
  return clock.lifetime > 0 && clock.now - queued > clock.lifetime;
}

Flusher::Flusher(const QueueStore& store, Connector& connector, DeliveryEvents& delivery,
                 FlushEvents& events, const FlushClock& clock)
    : store_(store), connector_(connector), delivery_(delivery), events_(events), clock_(clock) {}

Flusher::~Flusher() = default;

void Flusher::Take(const std::string& name, RunLock* held) {
  std::unique_ptr<Held> h = quillpost::Take(store_, name, held, events_, clock_, left_);
  if (h) held_.push_back(std::move(h));
}

size_t Flush(const QueueStore& store, Connector& connector, DeliveryEvents& delivery,
             FlushEvents& events, const FlushClock& clock) {
  Flusher flusher(store, connector, delivery, events, clock);
  for (const std::string& name : store.List()) flusher.Take(name);
  return flusher.Run();
}

size_t Flusher::Run() {
  std::vector<std::unique_ptr<Held>>& held = held_;
  const QueueStore& store = store_;
  FlushEvents& events = events_;
  size_t left = left_;
  if (held.empty()) return left;

  std::string recipients;
  for (const auto& h : held) {
    for (const Address& to : h->envelope.recipients) {
      recipients += (recipients.empty() ? "" : ", ") + to.written;
    }
  }
  events.OnSession(recipients, connector_.host());
  Recorder recorder(store, delivery_, events);
  std::string failure;
  // A session that broke is opened once more, for those it never tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<Route> routes = Unsettled(held);
    if (routes.empty() || Session(connector_, recorder, routes, failure)) break;
  }
  bool all_accepted = true;
  for (auto& h : held) {
    for (size_t k = 0; k < h->tried.size(); ++k) {
      // Those not tried keep their place, with the reason they were not.
      if (!h->settled[k] && !failure.empty()) h->results[k].reply = failure;
      all_accepted = all_accepted && h->results[k].accepted;
    }
  }
  events.OnSessionEnd(all_accepted);

  for (auto& h : held) {
    const QueueEntry remaining = Recorded(*h);
    const size_t delivered = h->entry.recipients.size() - remaining.recipients.size();
    if (remaining.recipients.empty()) {
      store.Drop(h->name);
      events.OnEntryDone(h->name, delivered, 0, 0, true);
      continue;
    }
    std::string reason;
    if (!store.Update(h->name, remaining, reason)) {
      events.OnRecordFailed(h->name, reason);
    }
    const size_t retry = remaining.RetryCount();
    events.OnEntryDone(h->name, delivered, retry, remaining.recipients.size() - retry, false);
    left += retry;
  }
  held.clear();
  return left;
}

}  // namespace quillpost
