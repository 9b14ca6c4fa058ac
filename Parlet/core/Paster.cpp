#include "Parlet/core/Paster.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>

#include "Parlet/core/PasteChords.h"
#include "Parlet/core/detail/Text.h"

namespace parlet {
namespace {

using Duration = kestrum::MainQueue::Duration;

// Whether a request asks for the content itself, rather than for the types on offer or when it was taken.
bool asksForContent(const ClipboardRequest& request) {
  static constexpr const char* protocol[] = {"TARGETS", "TIMESTAMP"};
  return std::none_of(std::begin(protocol), std::end(protocol), [&](const char* t) { return request.target == t; });
}

// Roles of widgets that paste the clipboard with Shift+Insert: GTK's and Qt's text fields and views.
// A terminal pastes the selection with it; a role not listed may be either.
bool pastesClipboardOnShiftInsert(const std::string& role) {
  static constexpr const char* fields[] = {"entry", "text", "text box", "password text", "editbar"};
  return std::any_of(std::begin(fields), std::end(fields), [&](const char* f) { return role == f; });
}

std::string seconds(std::chrono::milliseconds duration) {
  return std::to_string(duration.count() / 1000) + " s";
}

}  // namespace

struct Paster::State : std::enable_shared_from_this<Paster::State> {
  using TimerId = kestrum::MainQueue::TimerId;
  struct Job {
    std::string text;
    Done done;
  };
  // A wait for requests of the focused window: `heard` says whether a request completes it, which ends
  // it answerGrace later (the answer goes as soon as the handler returns); else the bound ends it.
  struct Wait {
    std::function<bool(const ClipboardRequest&)> heard;
    std::function<void()> then;
    std::function<void()> timedOut;
    TimerId timer = 0;
    bool complete = false;
  };

  Dependencies deps;
  std::deque<Job> jobs;
  std::optional<Job> current;  // the paste under way; later ones wait in `jobs`
  std::optional<Wait> wait;
  // The clipboard as it was before the first of a run of pastes, while its restore is pending.
  std::optional<PasteboardSnapshot> pending;
  // The selection as it was before the first paste of the run that borrowed it.
  std::optional<PasteboardSnapshot> pendingSelection;
  TimerId restoreTimer = 0;
  Duration restoreDue{0};

  // The paste under way.
  PasteChord chord = PasteChord::controlV;
  bool unnamed = false;            // the window cannot be named: on Wayland, the compositor fetches for it
  bool offersSelection = false;    // the text is the selection too
  Duration chordAt{0};
  Duration lastFetch{0};  // the focused window's last fetch of the text

  kestrum::MainQueue& queue() { return *deps.mainQueue; }

  // Timers hold the state strongly: a paste under way, and its restore, end even if the paster is gone.
  void after(std::chrono::milliseconds delay, void (State::*step)()) {
    queue().postAfter(delay, [self = shared_from_this(), step] { ((*self).*step)(); });
  }

  void next() {
    if (current || jobs.empty()) return;
    current = std::move(jobs.front());
    jobs.pop_front();
    if (!deps.focus->popupOpen()) return begin();
    // The menu holds the keyboard: a chord now would go into it.
    deps.log("paste: a menu of Parlet is open: closing it to paste into the window that had the focus");
    if (!deps.focus->closePopups()) return keep("no window to go back to", keptNotice);
    const auto deadline = queue().now() + focusWait;
    waitForFocus(deadline);
  }

  void waitForFocus(Duration deadline) {
    if (!deps.focus->popupOpen() && deps.focus->focusReturned()) return begin();
    if (queue().now() >= deadline) return keep("the focus did not come back to the window", keptNotice);
    queue().postAfter(std::chrono::milliseconds(20), [self = shared_from_this(), deadline] { self->waitForFocus(deadline); });
  }

  void begin() {
    Dependencies& d = deps;
    const std::string& text = current->text;
    if (pending) {
      // A restore is still due: the clipboard now holds our own earlier text, not the user's.
      queue().cancel(restoreTimer);
      restoreTimer = 0;
    } else {
      pending = d.pasteboard->items();
    }

    std::optional<std::string> frontId = d.focus->frontmostApplicationId();
    std::optional<std::string> ownId = d.focus->ownApplicationId();
    std::string front = frontId.value_or("?");
    bool isSelf = frontId && ownId && *frontId == *ownId;
    PasteWay way;
    unnamed = false;
    offersSelection = false;
    if (!isSelf) {
      const std::optional<WindowClass> window = d.focus->focusedWindowClass();
      unnamed = !window;
      way = pasteWayFor(window);
    }
    const bool typing = !isSelf && way.chord;
    if (typing) {
      chord = *way.chord;
      if (pastesSelection(chord) && !d.selection) chord = PasteChord::controlV;
      offersSelection = pastesSelection(chord);
      if (offersSelection && unnamed && d.widget) {
        const std::optional<std::string> role = d.widget->roleName();
        if (role && pastesClipboardOnShiftInsert(*role)) {
          offersSelection = false;
          d.log("paste: the focused widget is a text field (" + *role + "): the selection stays as it is");
        } else {
          d.log("paste: the focused widget is " + (role ? "a " + *role : std::string("unknown")) +
                ": the text is the selection too");
        }
      }
      // Listening before the clipboard changes: requests come as soon as it has (Qt may answer them
      // while it takes the clipboard).
      if (unnamed) {
        awaitTakeOver();
      } else {
        // The window may ask for the clipboard's targets first and ignore a chord that comes before
        // the answer.
        awaitRequests(way.asksFirst ? requestWait : quietWait,
                      [this](const ClipboardRequest& r) { return r.fromFocusedWindow && r.primary == offersSelection; },
                      [this] { typeChord(); }, [this] { typeChord(); });
      }
      // The selection before the clipboard: a compositor takes them over in that order, so its look at
      // the clipboard comes after it has the selection.
      if (offersSelection) offerSelection(text);
    }
    d.pasteboard->clearContents();
    d.pasteboard->setString(text);

    std::string keyWin = d.focus->keyWindowTitle().value_or("?");
    std::string firstResp = d.focus->firstResponderTypeName().value_or("nil");
    std::optional<std::string> readBack = d.pasteboard->string();
    std::string wrote = readBack ? std::to_string(detail::characterCount(*readBack)) : "-1";
    d.log("paste: front=" + front + " isSelf=" + (isSelf ? "true" : "false") + " keyWin=" + keyWin +
          " firstResp=" + firstResp + " chars=" + std::to_string(detail::characterCount(text)) + " wrote_pb=" + wrote);

    if (isSelf) {
      bool handled = d.focus->sendPasteAction();
      d.log(std::string("paste: sendAction(paste:) result=") + (handled ? "true" : "false"));
      if (handled) return pastedHere();
      chord = PasteChord::controlV;
      after(actionFallbackDelay, &State::sendActionFallback);
      return;
    }
    if (!way.chord) return keep("no chord pastes into " + front + " in every mode", way.notice);
  }

  // A window that cannot be named pastes, on Wayland, what the compositor took over from this
  // application: the chord waits until it has taken the clipboard, which every compositor that
  // bridges Xwayland takes and which fields paste. Then it waits briefly for what may still come: the
  // selection, where it is offered (some compositors take it, before the clipboard; others never do),
  // and the compositor's own copy of the clipboard's text (GNOME's keeps one), which is no paste.
  void awaitTakeOver() {
    if (!deps.requests) return awaitRequests(requestWait, nothing, {}, [this] { typeChord(); });
    struct Taken {
      bool clipboard = false, selection = false, copy = false;
    };
    auto taken = std::make_shared<Taken>();
    // Hears every request, also while its answer goes.
    auto hear = [taken](const ClipboardRequest& r) {
      if (!r.fromFocusedWindow) return false;
      (r.primary ? taken->selection : taken->clipboard) = true;
      if (!r.primary && asksForContent(r)) taken->copy = true;
      return taken->clipboard;
    };
    auto settled = [this, taken] { return taken->copy && (taken->selection || !offersSelection); };
    auto chord = [this, taken] {
      deps.log(!offersSelection  ? "paste: the compositor took the clipboard over"
               : taken->selection ? "paste: the compositor took the clipboard and the selection over"
                                  : "paste: the compositor took the clipboard over, not the selection");
      typeChord();
    };
    awaitRequests(
        takeOverWait, hear,
        [this, hear, settled, chord] {
          if (settled()) return chord();
          awaitRequests(takeOverSettle, [hear, settled](const ClipboardRequest& r) { return hear(r) && settled(); },
                        chord, chord);
        },
        [this] { keep("the compositor did not take the clipboard over in " + seconds(takeOverWait), keptNotice); });
  }

  void sendActionFallback() {
    if (!deps.keys->sendPasteChord(chord)) return keep(chordName(chord) + " could not be typed", keptNotice);
    deps.log("paste: sendAction failed, fell back to Ctrl+V");
    pastedHere();  // this application pastes its own clipboard without asking for it
  }

  void typeChord() {
    chordAt = queue().now();
    // Listening before the chord: the window may fetch the text at once. Without word of the requests,
    // the window is taken to have fetched it after a while.
    if (deps.requests)
      awaitRequests(fetchWait, [this](const ClipboardRequest& r) { return fetchesText(r); }, [this] { fetched(); },
                    [this] { notFetched(); });
    else
      awaitRequests(requestWait, nothing, {}, [this] { fetched(); });
    if (!deps.keys->sendPasteChord(chord)) {
      stopWaiting();
      return keep(chordName(chord) + " could not be typed", keptNotice);
    }
    deps.log("paste: posted " + chordName(chord));
  }

  // The text fetched by the focused window: from the clipboard, or with Shift+Insert from either.
  bool fetchesText(const ClipboardRequest& request) const {
    return takenByFocused(request) && (!request.primary || pastesSelection(chord));
  }

  // A window that can be named has taken the text once it has read the answer: any client may name it
  // as the one asking. The compositor's request is its window's paste; its answer read is not, as the
  // request may have come before the chord (GNOME's copy of the clipboard for itself).
  bool takenByFocused(const ClipboardRequest& request) const {
    return request.fromFocusedWindow && asksForContent(request) && request.read != unnamed;
  }

  void pastedHere() {
    chordAt = queue().now();  // the paste action, or the chord this application pastes with
    scheduleRestore(chordAt + restoreDelay);
    report(Outcome::pasted, {});
    finish();
  }

  void fetched() {
    scheduleRestore(std::max(chordAt + restoreDelay, lastFetch + restoreAfterFetch));
    deps.keys->chordTaken();
    report(Outcome::pasted, {});
    finish();
  }

  void notFetched() {
    deps.keys->chordTaken();
    const std::string waited = seconds(fetchWait);
    // What another program put on the clipboard meanwhile (the user copied something) stays.
    if (!deps.pasteboard->ownsContents()) {
      pending.reset();
      restoreSelection();
      deps.log("paste: not taken (the window fetched nothing in " + waited +
               "); another program has taken the clipboard meanwhile");
      report(Outcome::notTaken, notTakenNotice);
      return finish();
    }
    // On Wayland the compositor would have fetched the text for the window: it has not taken it.
    if (unnamed) return keep("the compositor fetched nothing for the window in " + waited, keptNotice);
    // A window busy for longer pastes its queued chord when it wakes: the text stays on offer (the
    // selection too, where it was), to it and to the user, and the pill says where it is.
    pending.reset();
    if (offersSelection)
      pendingSelection.reset();
    else
      restoreSelection();
    deps.log("paste: not taken (the window fetched nothing in " + waited + "); the text stays on the clipboard");
    report(Outcome::keptOnClipboard, keptNotice);
    finish();
  }

  void keep(const std::string& why, const std::string& notice) {
    if (restoreTimer != 0) queue().cancel(restoreTimer);
    restoreTimer = 0;
    pending.reset();  // the text stays: nothing of the run is put back over it
    restoreSelection();
    deps.pasteboard->clearContents();
    deps.pasteboard->setString(current->text);
    deps.keys->chordTaken();  // a key bound for a chord that could not be typed goes too
    deps.log("paste: not pasted (" + why + "); the text stays on the clipboard");
    report(Outcome::keptOnClipboard, notice);
    finish();
  }

  void report(Outcome outcome, const std::string& notice) {
    if (current->done) current->done(outcome, notice);
  }

  void finish() {
    current.reset();
    next();
  }

  static bool nothing(const ClipboardRequest&) { return false; }

  void awaitRequests(std::chrono::milliseconds bound, std::function<bool(const ClipboardRequest&)> heard,
                     std::function<void()> then, std::function<void()> timedOut) {
    wait = Wait{std::move(heard), std::move(then), std::move(timedOut)};
    wait->timer = queue().postAfter(bound, [self = shared_from_this()] { self->endWait(false); });
  }

  void onRequest(const ClipboardRequest& request) {
    if (takenByFocused(request)) {
      lastFetch = queue().now();
      // A window that fetches the text again (another of its types) before the restore keeps it on offer,
      // up to the bound: one that fetches again and again would keep the user's clipboard away for ever.
      if (restoreTimer != 0)
        scheduleRestore(std::max(restoreDue, std::min(lastFetch + restoreAfterFetch, chordAt + fetchWait)));
    }
    if (!wait) return;
    const bool heard = wait->heard(request);
    if (wait->complete || !heard) return;
    wait->complete = true;
    queue().cancel(wait->timer);
    wait->timer = queue().postAfter(answerGrace, [self = shared_from_this()] { self->endWait(true); });
  }

  void stopWaiting() {
    if (wait) queue().cancel(wait->timer);
    wait.reset();
  }

  void endWait(bool complete) {
    if (!wait) return;
    auto then = std::move(complete ? wait->then : wait->timedOut);
    wait.reset();
    then();
  }

  void scheduleRestore(Duration due) {
    if (restoreTimer != 0) queue().cancel(restoreTimer);
    restoreDue = due;
    restoreTimer = queue().postAfter(std::max(Duration{0}, due - queue().now()),
                                     [self = shared_from_this()] { self->restore(); });
  }

  void restore() {
    if (restoreTimer != 0) queue().cancel(restoreTimer);
    restoreTimer = 0;
    if (!pending) return;
    PasteboardSnapshot saved = std::move(*pending);
    pending.reset();
    // Another application took the clipboard meanwhile (the user copied something): that stays.
    if (deps.pasteboard->ownsContents()) {
      deps.pasteboard->clearContents();  // an empty clipboard is left empty, as it was
      if (!saved.empty()) deps.pasteboard->writeItems(saved);
    }
    restoreSelection();
  }

  void restoreSelection() {
    if (!pendingSelection) return;
    // The selection was only borrowed for the chord: an empty one is left empty again.
    PasteboardSnapshot selection = std::move(*pendingSelection);
    pendingSelection.reset();
    if (!deps.selection->ownsContents()) return;  // the user selected something meanwhile
    deps.selection->clearContents();
    if (!selection.empty()) deps.selection->writeItems(selection);
  }

  // Offers the text as the selection too, for a window that may paste that.
  void offerSelection(const std::string& text) {
    if (!pendingSelection) pendingSelection = deps.selection->items();
    deps.selection->clearContents();
    deps.selection->setString(text);
  }
};

Paster::Paster(Dependencies dependencies) : state_(std::make_shared<State>()) {
  if (!dependencies.mainQueue || !dependencies.pasteboard || !dependencies.keys || !dependencies.focus)
    throw std::invalid_argument("Paster needs a main queue, a pasteboard, paste keys and the focused application");
  if (!dependencies.log) dependencies.log = ParletLog::sink();
  state_->deps = std::move(dependencies);
  if (state_->deps.requests) {
    std::weak_ptr<State> weak = state_;
    state_->deps.requests->setHandler([weak](const ClipboardRequest& request) {
      if (auto self = weak.lock()) self->onRequest(request);
    });
  }
}

// The handler stays: a paste under way, and its restore, still hear the window fetch the text.
Paster::~Paster() = default;

void Paster::paste(const std::string& text, Done done) {
  if (text.empty()) return;
  state_->jobs.push_back({text, std::move(done)});
  state_->next();
}

}  // namespace parlet
