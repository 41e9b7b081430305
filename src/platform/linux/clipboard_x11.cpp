// The X11 CLIPBOARD selection as a clipboard. One thread per instance owns an X connection and
// a small unmapped window: it serves conversion requests while the agent owns the selection,
// converts other owners' selection to UTF8_STRING (INCR transfers included), and counts
// XFixes selection-owner changes as the clipboard's sequence number. Callers hand it requests
// and wait for the answer.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

// After the project headers: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Request {
  enum Kind { Get, Set } kind = Get;
  std::string text;  // Set: the text to own
  bool done = false;
  std::string outText;
  std::uint32_t outSeq = 0;
  std::string err;  // empty: success
};

// One outgoing incremental transfer to a requestor.
struct Outgoing {
  Window win = 0;
  Atom prop = 0;
  std::shared_ptr<const std::string> data;
  std::size_t off = 0;
  bool finished = false;  // the final zero-length piece was written
  SteadyClock::time_point deadline;
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(const ClipboardTiming& t) : timing_(t) {}
  ~X11Clipboard() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFds_[0] >= 0) close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) close(wakeFds_[1]);
  }

  std::uint32_t SequenceNumber() override {
    ensureStarted();
    return seq_.load();
  }

  util::Result<std::string> GetClipboard() override {
    auto r = call(Request{Request::Get, {}, false, {}, 0, {}});
    if (!r.err.empty()) return util::fail(r.err);
    return std::move(r.outText);
  }

  util::Result<std::uint32_t> SetClipboard(const std::string& text) override {
    if (hasNul(text)) return util::fail(std::string(kClipNulError));
    auto r = call(Request{Request::Set, util::validUTF8(text), false, {}, 0, {}});
    if (!r.err.empty()) return util::fail(r.err);
    return r.outSeq;
  }

 private:
  // ---- caller side ----

  void ensureStarted() {
    std::call_once(started_, [this] {
      if (pipe(wakeFds_) != 0) {
        wakeFds_[0] = wakeFds_[1] = -1;
        return;
      }
      auto t = util::startThread([this] { run(); });
      if (!t) {  // no clipboard thread: every call answers "clipboard busy"
        util::log("clipboard: {}", t.error().text());
        return;
      }
      thread_ = std::move(*t);
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ready_; });
    });
  }

  void wake() {
    if (wakeFds_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] ssize_t n = write(wakeFds_[1], &c, 1);
    }
  }

  Request call(Request req) {
    ensureStarted();
    auto r = std::make_shared<Request>(std::move(req));
    {
      std::lock_guard lk(mu_);
      if (!connected_) {
        r->err = "clipboard busy";
        return *r;
      }
      queue_.push_back(r);
    }
    wake();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return r->done || stop_; });
    if (!r->done) r->err = "clipboard busy";
    return std::move(*r);
  }

  void finish(const std::shared_ptr<Request>& r) {
    {
      std::lock_guard lk(mu_);
      r->done = true;
    }
    cv_.notify_all();
  }

  // ---- clipboard thread ----

  bool open() {
    d_ = x11::openDisplay();
    if (!d_) return false;
    int evBase = 0, errBase = 0;
    if (!XFixesQueryExtension(d_, &evBase, &errBase)) {
      XCloseDisplay(d_);
      d_ = nullptr;
      return false;
    }
    fixesEvent_ = evBase + XFixesSelectionNotify;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                         CWEventMask, &a);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    timestamp_ = XInternAtom(d_, "TIMESTAMP", False);
    text_ = XInternAtom(d_, "TEXT", False);
    incr_ = XInternAtom(d_, "INCR", False);
    prop_ = XInternAtom(d_, "ORVANE_CLIP", False);
    stampProp_ = XInternAtom(d_, "ORVANE_STAMP", False);
    XFixesSelectSelectionInput(d_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long maxReq = XExtendedMaxRequestSize(d_);
    if (maxReq == 0) maxReq = XMaxRequestSize(d_);
    chunk_ = static_cast<std::size_t>(maxReq) * 4 - 256;
    if (timing_.maxChunk) chunk_ = std::min(chunk_, timing_.maxChunk);
    XSync(d_, False);
    return true;
  }

  void run() {
    bool ok = open();
    {
      std::lock_guard lk(mu_);
      ready_ = true;
      connected_ = ok;
    }
    cv_.notify_all();
    if (!ok) {
      util::log("clipboard: no X display");
      failAll();
      return;
    }
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
      }
      if (x11::broken(d_)) {
        util::log("clipboard: X connection lost");
        {
          std::lock_guard lk(mu_);
          connected_ = false;
        }
        if (current_) fail(current_, "clipboard busy");
        failAll();
        return;  // a broken connection is left open: closing it would touch the dead socket
      }
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      while (!current_ && startNext()) {
      }
      checkDeadlines();
      if (current_ && !current_->done && XPending(d_)) continue;

      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      int timeoutMs = 200;
      if (current_) timeoutMs = 20;
      if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        [[maybe_unused]] ssize_t n = read(wakeFds_[0], buf, sizeof buf);
      }
    }
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
    d_ = nullptr;
  }

  void failAll() {
    std::deque<std::shared_ptr<Request>> q;
    {
      std::lock_guard lk(mu_);
      q.swap(queue_);
    }
    for (auto& r : q) fail(r, "clipboard busy");
  }

  void fail(const std::shared_ptr<Request>& r, const std::string& err) {
    r->err = err;
    finish(r);
    if (r == current_) current_.reset();
  }

  void complete(std::string text) {
    auto r = current_;
    current_.reset();
    incoming_.clear();
    inIncr_ = false;
    // Like text read from a Windows clipboard: up to the first NUL, as valid UTF-8.
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    r->outText = util::isValidUTF8(text) ? std::move(text) : util::validUTF8(text);
    finish(r);
  }

  // Takes the next request, if any; false when there was none.
  bool startNext() {
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) return false;
      current_ = queue_.front();
      queue_.pop_front();
    }
    if (current_->kind == Request::Set) {
      doSet();
      return true;
    }
    Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == win_) {
      // Our own text: already cut and repaired when it was set.
      auto r = current_;
      current_.reset();
      r->outText = *owned_;
      finish(r);
      return true;
    }
    if (owner == None) {
      complete("");
      return true;
    }
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, clipboard_, utf8_, prop_, win_, CurrentTime);
    XFlush(d_);
    deadline_ = SteadyClock::now() + timing_.replyTimeout;
    return true;
  }

  // A server timestamp, taken from the PropertyNotify of an empty append to our window.
  Time serverTime() {
    XChangeProperty(d_, win_, stampProp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent e;
    struct Match {
      Window w;
      Atom a;
    } m{win_, stampProp_};
    XIfEvent(
        d_, &e,
        [](Display*, XEvent* ev, XPointer arg) -> Bool {
          auto* mm = reinterpret_cast<Match*>(arg);
          return ev->type == PropertyNotify && ev->xproperty.window == mm->w &&
                 ev->xproperty.atom == mm->a;
        },
        reinterpret_cast<XPointer>(&m));
    return e.xproperty.time;
  }

  void doSet() {
    auto r = current_;
    ownTime_ = serverTime();
    owned_ = std::make_shared<const std::string>(std::move(r->text));
    XSetSelectionOwner(d_, clipboard_, win_, ownTime_);
    if (XGetSelectionOwner(d_, clipboard_) != win_) {
      owned_ = std::make_shared<const std::string>();
      fail(r, "set failed");
      return;
    }
    // The owner-change event of this write is queued once the server has answered a round
    // trip; count it before reporting the number.
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
    }
    r->outSeq = seq_.load();
    current_.reset();
    finish(r);
  }

  void checkDeadlines() {
    auto now = SteadyClock::now();
    if (current_ && current_->kind == Request::Get && now > deadline_) {
      XDeleteProperty(d_, win_, prop_);
      incoming_.clear();
      inIncr_ = false;
      fail(current_, "clipboard busy");
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now > it->deadline) {
        forget(it->win);
        it = outgoing_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const XEvent& e) {
    if (e.type == fixesEvent_) {
      const auto& fe = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (fe.selection == clipboard_) seq_.fetch_add(1);
      return;
    }
    switch (e.type) {
      case SelectionRequest:
        serve(e.xselectionrequest);
        break;
      case SelectionClear:
        if (e.xselectionclear.selection == clipboard_)
          owned_ = std::make_shared<const std::string>();
        break;
      case SelectionNotify:
        onConverted(e.xselection);
        break;
      case PropertyNotify:
        onProperty(e.xproperty);
        break;
      default:
        break;
    }
  }

  // Reads and deletes our property. nullopt when it could not be read.
  std::optional<std::string> takeProperty(Atom& type) {
    std::string out;
    long offset = 0;
    for (;;) {
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, win_, prop_, offset, 1 << 20, False, AnyPropertyType, &actual,
                             &format, &n, &after, &data) != Success)
        return std::nullopt;
      type = actual;
      if (actual == None) {
        if (data) XFree(data);
        return std::nullopt;
      }
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data) {
        out.append(reinterpret_cast<const char*>(data), n * unit);
        XFree(data);
      }
      offset += static_cast<long>(n * static_cast<unsigned long>(format) / 32);
      if (after == 0) break;
    }
    XDeleteProperty(d_, win_, prop_);
    XFlush(d_);
    return out;
  }

  void onConverted(const XSelectionEvent& e) {
    if (!current_ || current_->kind != Request::Get || inIncr_) return;
    if (e.requestor != win_ || e.selection != clipboard_) return;
    if (e.property == None) {
      complete("");  // the owner has no UTF-8 text (an image, for instance)
      return;
    }
    Atom type = None;
    auto data = takeProperty(type);
    if (!data) {
      complete("");
      return;
    }
    if (type == incr_) {
      // Deleting the property (done above) asks the owner for the first piece.
      inIncr_ = true;
      incrText_ = true;
      incoming_.clear();
      deadline_ = SteadyClock::now() + timing_.replyTimeout;
      return;
    }
    // Some owners answer any target with what they hold (an image, say): only data that
    // comes as UTF-8 text counts as text.
    complete(type == utf8_ ? std::move(*data) : std::string());
  }

  void onProperty(const XPropertyEvent& e) {
    if (e.window == win_) {
      if (inIncr_ && current_ && e.atom == prop_ && e.state == PropertyNewValue) {
        Atom type = None;
        auto data = takeProperty(type);
        if (!data) return;
        if (data->empty()) {
          complete(incrText_ ? std::move(incoming_) : std::string());
          return;
        }
        if (type != utf8_) incrText_ = false;
        incoming_ += *data;
        deadline_ = SteadyClock::now() + timing_.replyTimeout;
      }
      return;
    }
    if (e.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->win != e.window || it->prop != e.atom) continue;
      if (it->finished) {
        Window w = it->win;
        outgoing_.erase(it);
        forget(w);
        return;
      }
      sendPiece(*it);
      return;
    }
  }

  void sendPiece(Outgoing& o) {
    std::size_t n = std::min(chunk_, o.data->size() - o.off);
    x11::ErrorTrap trap(d_);
    XChangeProperty(d_, o.win, o.prop, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.data->data() + o.off),
                    static_cast<int>(n));
    o.off += n;
    if (n == 0) o.finished = true;
    o.deadline = SteadyClock::now() + std::chrono::seconds(5) + timing_.replyTimeout;
    trap.sync();
  }

  // Stops watching a requestor's window once no transfer to it is left.
  void forget(Window w) {
    for (const auto& o : outgoing_)
      if (o.win == w) return;
    x11::ErrorTrap trap(d_);
    XSelectInput(d_, w, NoEventMask);
    trap.sync();
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = req.display;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.time = req.time;
    ev.property = None;
    Atom prop = req.property != None ? req.property : req.target;  // obsolete clients
    x11::ErrorTrap trap(d_);
    if (req.selection == clipboard_ && req.owner == win_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, text_};
        XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        ev.property = prop;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(ownTime_);
        XChangeProperty(d_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        ev.property = prop;
      } else if (req.target == utf8_ || req.target == text_) {
        const auto& data = owned_;
        if (data->size() <= chunk_) {
          XChangeProperty(d_, req.requestor, prop, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()),
                          static_cast<int>(data->size()));
        } else {
          XSelectInput(d_, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(data->size());
          XChangeProperty(d_, req.requestor, prop, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          Outgoing o;
          o.win = req.requestor;
          o.prop = prop;
          o.data = data;
          o.deadline = SteadyClock::now() + std::chrono::seconds(5) + timing_.replyTimeout;
          outgoing_.push_back(std::move(o));
        }
        ev.property = prop;
      }
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    if (trap.sync() != 0) {
      // The requestor went away; drop what we started for it.
      outgoing_.remove_if([&](const Outgoing& o) { return o.win == req.requestor; });
    }
  }

  const ClipboardTiming timing_;

  // Shared between callers and the thread, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool ready_ = false;
  bool connected_ = false;
  bool stop_ = false;

  std::once_flag started_;
  std::thread thread_;
  int wakeFds_[2] = {-1, -1};
  std::atomic<std::uint32_t> seq_{1};

  // Clipboard thread only.
  Display* d_ = nullptr;
  Window win_ = 0;
  int fixesEvent_ = -1;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, timestamp_ = 0, text_ = 0, incr_ = 0, prop_ = 0,
       stampProp_ = 0;
  std::size_t chunk_ = 0;
  std::shared_ptr<Request> current_;
  SteadyClock::time_point deadline_;
  bool inIncr_ = false;
  bool incrText_ = true;  // every piece so far came as UTF-8 text
  std::string incoming_;
  std::shared_ptr<const std::string> owned_ = std::make_shared<const std::string>();
  Time ownTime_ = CurrentTime;
  std::list<Outgoing> outgoing_;
};

}  // namespace

Clipboard& systemClipboard() {
  static X11Clipboard* clip = new X11Clipboard(ClipboardTiming{});  // lives for the process
  return *clip;
}

std::unique_ptr<Clipboard> newSystemClipboard(const ClipboardTiming& timing) {
  return std::make_unique<X11Clipboard>(timing);
}

}  // namespace platform
