/*
 * Implements a GStreamer element that queues packets and serialized events from its sink pad and
 * pushes them from a task on its source pad, each packet at the time PacedSend gives it. Upstream
 * threads in enqueue() and the task in loop() meet in PaceQueue, under mu and cv. A failed push is
 * kept in last, which the next enqueue() returns upstream. Activation and flush-stop clear
 * flushing and start the task; deactivation and flush-start set it, empty the queue and wake the
 * task.
 */
#include "rtc/gst_pacer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace rtc {
namespace {

// loop() turns these values back into steady_clock time points, so the clock here and there must
// be the same.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Holds one reference to each object in items. It starts out flushing, so anything arriving before
// the source pad is activated is refused.
class PaceQueue final : public PaceControl {
 public:
  ~PaceQueue() override { clear(); }

  void setRate(std::int64_t bitsPerSecond) override {
    std::lock_guard lk(mu);
    pace.setRate(bitsPerSecond);
    cv.notify_all();
  }
  void retransmitted(std::size_t bytes) override {
    std::lock_guard lk(mu);
    // The pace counts in bits: 1200 bytes are entered as 9600.
    pace.retransmitted(static_cast<std::int64_t>(bytes) * 8, nowNs());
  }
  std::chrono::nanoseconds backlog() const override {
    std::lock_guard lk(mu);
    return std::chrono::nanoseconds(pace.backlogNs(queuedBits, nowNs()));
  }

  // Under mu.
  void clear() {
    for (GstMiniObject* o : items) gst_mini_object_unref(o);
    items.clear();
    queuedBits = 0;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<GstMiniObject*> items;  // packets and serialized events, in order
  std::int64_t queuedBits = 0;       // of the packets in items
  bool flushing = true;
  GstFlowReturn last = GST_FLOW_OK;  // what the last push downstream gave
  PacedSend pace;
};

// GObject allocates this as plain memory and runs no C++ constructors, hence the pointer to a
// shared_ptr, made in instanceInit and deleted in finalize. The parent must stay the first member
// for the casts to hold.
struct Pacer {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  std::shared_ptr<PaceQueue>* q;
};

struct PacerClass {
  GstElementClass parent_class;
};

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GType pacerType();
GstElementClass* parentClass = nullptr;

Pacer* asPacer(GstObject* o) { return reinterpret_cast<Pacer*>(o); }

// Takes `obj` (a reference of the caller's).
GstFlowReturn enqueue(Pacer* p, GstMiniObject* obj) {
  PaceQueue& q = **p->q;
  std::lock_guard lk(q.mu);
  // A refused object is released here, since the caller has given up its reference either way.
  // Flushing takes precedence over an earlier push result.
  if (q.flushing || q.last != GST_FLOW_OK) {
    gst_mini_object_unref(obj);
    return q.flushing ? GST_FLOW_FLUSHING : q.last;
  }
  if (GST_IS_BUFFER(obj))
    q.queuedBits += static_cast<std::int64_t>(gst_buffer_get_size(GST_BUFFER(obj))) * 8;
  q.items.push_back(obj);
  q.cv.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  return enqueue(asPacer(parent), GST_MINI_OBJECT(buf));
}

// Each buffer gets a reference of its own because the list's are dropped at the end. If the second
// of three is refused, the first stays queued and the third is not tried.
GstFlowReturn chainList(GstPad*, GstObject* parent, GstBufferList* list) {
  GstFlowReturn r = GST_FLOW_OK;
  for (guint i = 0; i < gst_buffer_list_length(list) && r == GST_FLOW_OK; i++)
    r = enqueue(asPacer(parent), GST_MINI_OBJECT(gst_buffer_ref(gst_buffer_list_get(list, i))));
  gst_buffer_list_unref(list);
  return r;
}

// Handles one item per call; the pad's task calls it again until it is paused.
void loop(gpointer data) {
  auto* p = static_cast<Pacer*>(data);
  PaceQueue& q = **p->q;
  GstMiniObject* obj = nullptr;
  {
    std::unique_lock lk(q.mu);
    q.cv.wait(lk, [&] { return q.flushing || !q.items.empty(); });
    if (q.flushing) {
      lk.unlock();
      gst_pad_pause_task(p->src);
      return;
    }
    obj = q.items.front();
    q.items.pop_front();
    if (GST_IS_BUFFER(obj)) {
      const std::int64_t bits = static_cast<std::int64_t>(gst_buffer_get_size(GST_BUFFER(obj))) * 8;
      q.queuedBits -= bits;
      const std::int64_t at = q.pace.schedule(bits, nowNs());
      const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
      // The wait releases mu, so packets can still be queued meanwhile. Only flushing ends it
      // early, and a time already past means no wait.
      q.cv.wait_until(lk, until, [&] { return q.flushing; });
      if (q.flushing) {
        lk.unlock();
        // This packet has left items, so clear() could not release it.
        gst_mini_object_unref(obj);
        gst_pad_pause_task(p->src);
        return;
      }
    }
  }
  // The push runs without mu, so a slow element downstream does not block enqueue() or the rate
  // control.
  GstFlowReturn r = GST_FLOW_OK;
  if (GST_IS_BUFFER(obj)) {
    r = gst_pad_push(p->src, GST_BUFFER(obj));
  } else if (!gst_pad_push_event(p->src, GST_EVENT(obj)) &&
             GST_EVENT_TYPE(GST_EVENT_CAST(obj)) == GST_EVENT_EOS) {
    r = GST_FLOW_EOS;
  }
  if (r == GST_FLOW_OK) return;
  {
    std::lock_guard lk(q.mu);
    // Later enqueue() calls return this result until a flush-stop or a new activation resets it.
    q.last = r;
  }
  gst_pad_pause_task(p->src);
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* ev) {
  Pacer* p = asPacer(parent);
  PaceQueue& q = **p->q;
  switch (GST_EVENT_TYPE(ev)) {
    case GST_EVENT_FLUSH_START: {
      {
        std::lock_guard lk(q.mu);
        q.flushing = true;
        q.clear();
        q.cv.notify_all();
      }
      // Sent on before the pause: it frees a push that is blocked downstream, and pausing waits
      // for the running loop() call to end.
      gboolean ok = gst_pad_push_event(p->src, ev);
      gst_pad_pause_task(p->src);
      return ok;
    }
    case GST_EVENT_FLUSH_STOP: {
      // Downstream leaves its flushing state before the queue reopens, so no packet arrives there
      // too early. The flag is cleared before the task starts, or loop() would pause at once.
      gboolean ok = gst_pad_push_event(p->src, ev);
      {
        std::lock_guard lk(q.mu);
        q.flushing = false;
        q.last = GST_FLOW_OK;
      }
      gst_pad_start_task(p->src, loop, p, nullptr);
      return ok;
    }
    default:
      break;
  }
  // Serialized events keep their place among the packets: a caps event that arrives between two
  // packets is pushed between them. Other events skip the queue.
  if (GST_EVENT_IS_SERIALIZED(ev)) return enqueue(p, GST_MINI_OBJECT(ev)) == GST_FLOW_OK;
  return gst_pad_event_default(pad, parent, ev);
}

gboolean srcActivate(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  Pacer* p = asPacer(parent);
  PaceQueue& q = **p->q;
  if (active) {
    {
      std::lock_guard lk(q.mu);
      q.flushing = false;
      q.last = GST_FLOW_OK;
    }
    return gst_pad_start_task(pad, loop, p, nullptr);
  }
  {
    std::lock_guard lk(q.mu);
    // Set before the task is stopped, because stopping waits for loop(), which might otherwise
    // sleep on an empty queue.
    q.flushing = true;
    q.clear();
    q.cv.notify_all();
  }
  return gst_pad_stop_task(pad);
}

void instanceInit(GTypeInstance* inst, gpointer klass) {
  auto* p = reinterpret_cast<Pacer*>(inst);
  p->q = new std::shared_ptr<PaceQueue>(std::make_shared<PaceQueue>());
  p->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  p->src = gst_pad_new_from_static_template(&srcTemplate, "src");
  (void)klass;
  gst_pad_set_chain_function(p->sink, chain);
  gst_pad_set_chain_list_function(p->sink, chainList);
  gst_pad_set_event_function(p->sink, sinkEvent);
  gst_pad_set_activatemode_function(p->src, srcActivate);
  for (GstPad* pad : {p->sink, p->src}) {
    // Caps and allocation queries are passed through to the neighbours, as the element changes
    // neither.
    GST_PAD_SET_PROXY_CAPS(pad);
    GST_PAD_SET_PROXY_ALLOCATION(pad);
    gst_element_add_pad(GST_ELEMENT(p), pad);
  }
}

void finalize(GObject* obj) {
  auto* p = reinterpret_cast<Pacer*>(obj);
  // Drops only the element's share; the queue lives on while a caller holds its control.
  delete p->q;
  p->q = nullptr;
  G_OBJECT_CLASS(parentClass)->finalize(obj);
}

void classInit(gpointer klass, gpointer) {
  parentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(ec, &sinkTemplate);
  gst_element_class_add_static_pad_template(ec, &srcTemplate);
  gst_element_class_set_static_metadata(ec, "RTP pacer", "Filter/Network/RTP",
                                        "Sends RTP packets at the path's rate", "Orvane Support");
}

GType pacerType() {
  // The static registers the type once, even when several threads ask first.
  static const GType type =
      g_type_register_static_simple(GST_TYPE_ELEMENT, "OrvaneRtpPacer", sizeof(PacerClass),
                                    classInit, sizeof(Pacer), instanceInit, GTypeFlags{});
  return type;
}

}  // namespace

// Gives the caller a new element with a floating reference, plus a control that shares its queue
// and does not keep the element alive.
GstElement* newPacer(std::shared_ptr<PaceControl>& control) {
  auto* p = static_cast<Pacer*>(g_object_new(pacerType(), nullptr));
  if (!p) return nullptr;
  control = *p->q;
  return GST_ELEMENT(p);
}

}  // namespace rtc
