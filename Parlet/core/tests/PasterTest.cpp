#include "Parlet/core/Paster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parlet/core/tests/Fakes.h"

namespace parlet {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;
using Plain = testing::FakePasteboard;
using platform::desktop::WindowClass;

constexpr int ms(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

class PasterTest : public ::testing::Test {
 protected:
  PasterTest() {
    focus->windowClass = editor;
    // The focused window fetches the text `fetchAfter` after each chord, unless that is unset.
    keys->onChord = [this] {
      if (!fetchAfter) return;
      const bool primary = fetchesSelection;
      queue.postAfter(milliseconds(*fetchAfter), [this, primary] { requests->fetch(primary); });
    };
  }
  std::unique_ptr<Paster> makePaster() {
    return std::make_unique<Paster>(Paster::Dependencies{&queue, pasteboard, keys, focus,
                                                         [this](const std::string& line) { log.push_back(line); },
                                                         selection, requests, {}});
  }
  // `ms` after `origin`.
  void at(int ms) { queue.advance(origin + milliseconds(ms) - queue.now()); }
  void startHere() { origin = queue.now(); }
  kestrum::MainQueue::Duration origin{0};
  Paster::Done record() {
    return [this](Paster::Outcome outcome, const std::string& notice) {
      outcomes.push_back(outcome);
      notices.push_back(notice);
    };
  }

  // A window that pastes with Ctrl+V and does not ask first: the chord goes after the quiet wait.
  const WindowClass editor{"Gedit", "gedit"};
  static constexpr int chordAt = ms(Paster::quietWait);
  static constexpr int grace = ms(Paster::answerGrace);
  std::optional<int> fetchAfter = 10;
  bool fetchesSelection = false;

  kestrum::ManualMainQueue queue;
  std::shared_ptr<testing::FakePasteboard> pasteboard = std::make_shared<testing::FakePasteboard>();
  std::shared_ptr<testing::FakePasteKeys> keys = std::make_shared<testing::FakePasteKeys>();
  std::shared_ptr<testing::FakeFocus> focus = std::make_shared<testing::FakeFocus>();
  std::shared_ptr<testing::FakePasteboard> selection = std::make_shared<testing::FakePasteboard>();
  std::shared_ptr<testing::FakeClipboardRequests> requests = std::make_shared<testing::FakeClipboardRequests>();
  std::vector<std::string> log;
  std::vector<Paster::Outcome> outcomes;
  std::vector<std::string> notices;
  // An image item and a rich-text item, with bytes that are not text.
  const PasteboardSnapshot userClipboard = {
      {{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}},
      {{"text/rtf", "{\\rtf1 caf\\'e9}"}, {Plain::plainText, "caf\xC3\xA9"}}};
};

TEST_F(PasterTest, EmptyTextTouchesNothing) {
  pasteboard->contents = userClipboard;
  makePaster()->paste("");
  queue.advance(std::chrono::seconds(2));
  EXPECT_EQ(pasteboard->contents, userClipboard);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(keys->chords, 0);
}

TEST_F(PasterTest, PastesWithTheChordAndRestoresTheClipboard600msLater) {
  pasteboard->contents = userClipboard;
  auto paster = makePaster();
  paster->paste("Grüße, world", record());
  EXPECT_EQ(pasteboard->string(), "Grüße, world");
  EXPECT_EQ(keys->chords, 0);  // the main thread serves the clipboard meanwhile
  at(chordAt);
  EXPECT_EQ(keys->chords, 1);
  EXPECT_THAT(log, ElementsAre("paste: front=org.example.editor isSelf=false keyWin=? firstResp=nil chars=12 wrote_pb=12",
                               "paste: posted Ctrl+V"));
  at(chordAt + *fetchAfter + grace);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
  EXPECT_THAT(notices, ElementsAre(""));
  at(chordAt + 599);
  EXPECT_EQ(pasteboard->string(), "Grüße, world");
  at(chordAt + 600);
  EXPECT_EQ(pasteboard->contents, userClipboard);
}

// A window slow to fetch the text (a program just started, a busy machine) gets the dictation however
// late it asks, up to the bound; the user's clipboard comes back only after its last fetch, but a
// window that fetches again and again holds it back no longer than the bound.
TEST_F(PasterTest, TheUsersClipboardComesBackOnlyAfterTheWindowHasFetchedTheText) {
  struct Case {
    const char* name;
    std::vector<int> fetches;  // ms after the chord
    int restoredAt;            // ms after the chord
  };
  const int after = ms(Paster::restoreAfterFetch);
  const int bound = ms(Paster::fetchWait);
  std::vector<int> everyPause;  // every 150 ms until the bound
  for (int fetch = 150; fetch < bound; fetch += 150) everyPause.push_back(fetch);
  const Case cases[] = {
      {"at once", {5}, 600},
      {"after 0.99 s", {990}, 990 + after},
      {"after 2 s", {2000}, 2000 + after},
      {"just before the bound", {bound - 1}, bound - 1 + after},
      {"in two types", {700, 850}, 850 + after},
      {"again and again", everyPause, bound},
  };
  fetchAfter.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHere();
    pasteboard->contents = userClipboard;
    outcomes.clear();
    auto paster = makePaster();
    paster->paste("late but there", record());
    at(chordAt);
    ASSERT_EQ(keys->sent.size(), 1u);
    keys->sent.clear();
    requests->request(false, true);  // a look at the types on offer is no fetch
    for (int fetch : c.fetches) {
      at(chordAt + fetch);
      EXPECT_EQ(pasteboard->string(), "late but there") << "the window fetches the text, not the user's";
      requests->fetch();
    }
    at(chordAt + c.restoredAt - 1);
    EXPECT_EQ(pasteboard->string(), "late but there");
    at(chordAt + c.restoredAt);
    EXPECT_EQ(pasteboard->contents, userClipboard);
    EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
    queue.advance(std::chrono::seconds(10));
  }
}

// A window that takes nothing within 5 s of the chord (busy, it pastes its queued chord when it wakes;
// or it never pastes) leaves the text on the clipboard, for it and for the user, and the pill says so;
// a window that pastes the selection finds the text there too. Its look at the types, fetches by
// others or of the other selection, and a request that names the window but whose answer it never
// reads (any client may name it) are no fetch. What another program copied meanwhile stays, and the
// pill says the text was not taken. Nothing is put back later, whoever fetches.
TEST_F(PasterTest, AWindowThatTakesNothingIn5sLeavesTheTextOnTheClipboardUnlessTheUserCopiedMeanwhile) {
  const PasteboardSnapshot copied = {{{Plain::plainText, "copied meanwhile"}}};
  const PasteboardSnapshot userSelection = {{{Plain::plainText, "selected by the user"}}};
  const PasteboardSnapshot text = {{{Plain::plainText, "nobody takes this"}}};
  struct Case {
    const char* what;
    PasteboardSnapshot before;
    WindowClass window;
    std::function<void()> meanwhile;  // 1 s after the chord
    PasteboardSnapshot after;         // the clipboard from the bound on
    PasteboardSnapshot selectionAfter;
    Paster::Outcome outcome;
    std::string notice;
    std::string logged;
  };
  const std::string stays = "paste: not taken (the window fetched nothing in 5 s); the text stays on the clipboard";
  const std::string elsewhere =
      "paste: not taken (the window fetched nothing in 5 s); another program has taken the clipboard meanwhile";
  const Case cases[] = {
      {"a clipboard held before", userClipboard, editor, [] {}, text, userSelection, Paster::Outcome::keptOnClipboard,
       Paster::keptNotice, stays},
      {"an empty clipboard before", {}, editor, [] {}, text, userSelection, Paster::Outcome::keptOnClipboard,
       Paster::keptNotice, stays},
      {"requests that are no fetch", userClipboard, editor,
       [this] {
         requests->request(false, true);                             // a look at the types
         requests->request(false, false, "UTF8_STRING", true);       // a clipboard manager's copy
         requests->request(true, true, "UTF8_STRING", true);         // the selection, which Ctrl+V does not paste
         requests->request(false, true, "TIMESTAMP", true);
         requests->request(false, true, "UTF8_STRING");              // naming the window, never read
       },
       text, userSelection, Paster::Outcome::keptOnClipboard, Paster::keptNotice, stays},
      {"the user copies meanwhile", userClipboard, editor, [&] { pasteboard->takenElsewhere(copied); }, copied,
       userSelection, Paster::Outcome::notTaken, Paster::notTakenNotice, elsewhere},
      {"a window that pastes the selection", userClipboard, WindowClass{"XTerm", "xterm"}, [] {}, text, text,
       Paster::Outcome::keptOnClipboard, Paster::keptNotice, stays},
  };
  fetchAfter.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pasteboard->contents = c.before;
    selection->contents = userSelection;
    focus->windowClass = c.window;
    outcomes.clear();
    notices.clear();
    keys->taken = 0;
    startHere();
    auto paster = makePaster();
    paster->paste("nobody takes this", record());
    at(chordAt);
    ASSERT_EQ(keys->chords, 1);
    keys->chords = 0;
    at(chordAt + 1000);
    c.meanwhile();
    at(chordAt + 4999);
    EXPECT_TRUE(outcomes.empty());
    at(chordAt + 5000);
    EXPECT_EQ(pasteboard->contents, c.after);
    EXPECT_EQ(selection->contents, c.selectionAfter);
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    EXPECT_THAT(notices, ElementsAre(c.notice));
    EXPECT_EQ(log.back(), c.logged);
    EXPECT_EQ(keys->taken, 1);
    // The window wakes and fetches; later the user pastes elsewhere: what the pill said stays.
    at(chordAt + 5500);
    requests->fetch(c.window.className == "XTerm");
    queue.advance(std::chrono::seconds(30));
    EXPECT_EQ(pasteboard->contents, c.after);
    EXPECT_EQ(selection->contents, c.selectionAfter);
    EXPECT_EQ(outcomes.size(), 1u);
  }
}

// Any client may name the focused window as the one asking for the clipboard: a request whose answer
// the window does not read is no fetch, and the user's clipboard stays away until the window itself
// reads the text, here 3 s after the chord.
TEST_F(PasterTest, ARequestNamingTheWindowCountsAsItsFetchOnlyOnceTheWindowReadsTheAnswer) {
  pasteboard->contents = userClipboard;
  fetchAfter.reset();
  auto paster = makePaster();
  paster->paste("for the window", record());
  at(chordAt);
  at(chordAt + 2000);
  requests->request(false, true, "UTF8_STRING");
  at(chordAt + 2900);
  EXPECT_EQ(pasteboard->string(), "for the window");
  EXPECT_TRUE(outcomes.empty());
  at(chordAt + 3000);
  requests->fetch();
  at(chordAt + 3000 + grace);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
  at(chordAt + 3199);
  EXPECT_EQ(pasteboard->string(), "for the window");
  at(chordAt + 3200);
  EXPECT_EQ(pasteboard->contents, userClipboard);
}

// A window that asks for the clipboard's targets as soon as its owner changes ignores a chord that
// comes before the answer (GNOME Terminal): for those the chord waits for the focused window's first
// request (answered when the handler returns), with a bound. Other windows get it after a short
// pause, or at once after they ask. Requests of other clients, or for the other selection, do not count.
TEST_F(PasterTest, TheChordWaitsForTheFirstRequestOfAWindowThatAsksFirst) {
  struct Request {
    int at;
    bool primary;
    bool fromFocusedWindow;
  };
  struct Case {
    const char* name;
    WindowClass window;
    std::vector<Request> requests;
    int chordAt;
  };
  const int bound = ms(Paster::requestWait);
  const WindowClass terminal{"Gnome-terminal", "gnome-terminal-server"};
  const Case cases[] = {
      {"the focused window asks at once", terminal, {{3, false, true}}, 3 + grace},
      {"a clipboard manager asks first", terminal, {{1, false, false}, {40, false, true}}, 40 + grace},
      {"only the selection is asked for", terminal, {{2, true, true}}, bound},
      {"nobody asks", terminal, {}, bound},
      {"a request after the bound", terminal, {{bound + 10, false, true}}, bound},
      {"a window that does not ask first", editor, {}, chordAt},
      {"a window that asks anyway", editor, {{4, false, true}}, 4 + grace},
      {"xterm asks for the selection", WindowClass{"XTerm", "xterm"}, {{5, false, true}, {9, true, true}}, 9 + grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHere();
    focus->windowClass = c.window;
    keys->chords = 0;
    auto paster = makePaster();
    paster->paste("echo hi");
    int sentAt = -1;
    for (int t = 0; t <= bound + 50 && sentAt < 0; ++t) {
      at(t);
      for (const Request& r : c.requests)
        if (r.at == t) requests->request(r.primary, r.fromFocusedWindow);
      if (keys->chords > 0) sentAt = t;
    }
    EXPECT_EQ(sentAt, c.chordAt);
    EXPECT_EQ(keys->chords, 1);
    queue.advance(std::chrono::seconds(10));
  }
}

// A native Wayland window pastes what the compositor took over from Xwayland: Shift+Insert goes once
// the compositor has taken the clipboard (fields paste that), and briefly waits for the selection,
// which GNOME's takes before the clipboard and KDE's never, and for the compositor's own copy of the
// clipboard (which GNOME's keeps), however busy it is; the log says which it took. When it has not
// taken the clipboard within the bound, nothing is typed, the text stays on the clipboard and the pill
// says so.
TEST_F(PasterTest, AWindowThatCannotBeNamedGetsTheChordOnceTheCompositorHasTakenTheClipboard) {
  struct Request {
    int at;
    bool primary;
    bool fromCompositor;
    const char* target = "TARGETS";
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    int chordAt;  // -1: none
    const char* taken = nullptr;  // the log line before the chord
  };
  const int settle = ms(Paster::takeOverSettle);
  const int bound = ms(Paster::takeOverWait);
  const char* both = "paste: the compositor took the clipboard and the selection over";
  const char* clipboardOnly = "paste: the compositor took the clipboard over, not the selection";
  const Case cases[] = {
      {"the selection, the clipboard and the compositor's copy", {{2, true, true}, {3, false, true}, {5, false, true, "UTF8_STRING"}}, 3 + grace, both},
      {"no copy of its own", {{2, true, true}, {3, false, true}}, 3 + grace + settle, both},
      {"a busy compositor", {{2, true, true}, {2900, false, true}, {2950, false, true, "UTF8_STRING"}}, 2950 + grace, both},
      {"the clipboard only", {{2, false, true}}, 2 + grace + settle, clipboardOnly},
      {"the clipboard and its copy only", {{2, false, true}, {4, false, true, "UTF8_STRING"}}, 2 + grace + settle, clipboardOnly},
      {"the selection just after the clipboard", {{2, false, true}, {4, false, true, "UTF8_STRING"}, {60, true, true}}, 60 + grace, both},
      {"the selection long after the clipboard", {{2, false, true}, {2 + grace + settle + 1, true, true}}, 2 + grace + settle, clipboardOnly},
      {"the selection only", {{2, true, true}}, -1},
      {"other clients' requests", {{2, true, false}, {3, false, false}}, -1},
      {"nothing at all", {}, -1},
  };
  fetchAfter.reset();
  focus->front.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHere();
    focus->windowClass.reset();
    pasteboard->contents = userClipboard;
    selection->contents = {{{Plain::plainText, "selected by the user"}}};
    keys->chords = 0;
    outcomes.clear();
    notices.clear();
    log.clear();
    auto paster = makePaster();
    paster->paste("echo hi", record());
    EXPECT_EQ(selection->string(), "echo hi");
    int sentAt = -1;
    for (int t = 0; t <= bound + 50 && sentAt < 0; ++t) {
      at(t);
      for (const Request& r : c.requests)
        if (r.at == t) requests->request(r.primary, r.fromCompositor, r.target);
      if (keys->chords > 0) sentAt = t;
    }
    EXPECT_EQ(sentAt, c.chordAt);
    if (c.chordAt < 0) {
      EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::keptOnClipboard));
      EXPECT_THAT(notices, ElementsAre(Paster::keptNotice));
      EXPECT_EQ(log.back(), "paste: not pasted (the compositor did not take the clipboard over in 5 s); the text stays on the clipboard");
      EXPECT_EQ(pasteboard->string(), "echo hi");
      EXPECT_EQ(selection->string(), "selected by the user");
    } else {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2], c.taken);
      EXPECT_EQ(log.back(), "paste: posted Shift+Insert");
    }
    queue.advance(std::chrono::seconds(20));
  }
}

// The compositor may ask while the clipboard and the selection are still being taken, before the
// paster's own call to take them has returned: those requests count.
TEST_F(PasterTest, RequestsThatComeWhileTheTextIsBeingOfferedCount) {
  focus->windowClass.reset();
  selection->onSet = [this] { requests->request(true, true); };
  pasteboard->onSet = [this] {
    requests->request(false, true);
    requests->fetch();
  };
  makePaster()->paste("echo hi");
  at(grace);
  EXPECT_EQ(keys->chords, 1);
}

// After Shift+Insert the compositor fetches the text for the native window, from the clipboard (GTK's
// and Qt's fields) or the selection (terminals). When it fetches nothing, the window did not take it:
// the text stays on the clipboard, so that the user can paste it by hand, and the pill says so; what
// the user copied meanwhile stays instead, and the pill says the text was not taken.
TEST_F(PasterTest, OnWaylandTextTheCompositorNeverFetchesForTheWindowStaysOnTheClipboard) {
  struct Case {
    const char* name;
    std::optional<bool> fetchesPrimary;  // none: no fetch
    Paster::Outcome outcome;
    bool copiedMeanwhile = false;
  };
  const Case cases[] = {
      {"a text field fetches the clipboard", false, Paster::Outcome::pasted},
      {"a terminal fetches the selection", true, Paster::Outcome::pasted},
      {"nothing is fetched", std::nullopt, Paster::Outcome::keptOnClipboard},
      {"nothing is fetched, the user copies meanwhile", std::nullopt, Paster::Outcome::notTaken, true},
  };
  focus->windowClass.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHere();
    pasteboard->contents = userClipboard;
    selection->contents = {{{Plain::plainText, "selected by the user"}}};
    fetchAfter.reset();
    if (c.fetchesPrimary) {
      fetchAfter = 40;
      fetchesSelection = *c.fetchesPrimary;
    }
    outcomes.clear();
    notices.clear();
    auto paster = makePaster();
    paster->paste("ls -la", record());
    at(1);
    requests->request(true, true);
    requests->request(false, true);
    requests->fetch();  // the compositor's own copy, before the chord: no paste
    at(1 + grace);
    ASSERT_EQ(keys->sent.size(), 1u);
    EXPECT_EQ(keys->sent.back(), PasteChord::shiftInsert);
    keys->sent.clear();
    const PasteboardSnapshot copied = {{{Plain::plainText, "copied meanwhile"}}};
    if (c.copiedMeanwhile) pasteboard->takenElsewhere(copied);
    queue.advance(Paster::fetchWait);
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    if (c.outcome == Paster::Outcome::pasted) {
      EXPECT_EQ(pasteboard->contents, userClipboard);
    } else if (c.copiedMeanwhile) {
      EXPECT_THAT(notices, ElementsAre(Paster::notTakenNotice));
      queue.advance(std::chrono::seconds(10));
      EXPECT_EQ(pasteboard->contents, copied);
    } else {
      EXPECT_THAT(notices, ElementsAre(Paster::keptNotice));
      EXPECT_EQ(log.back(), "paste: not pasted (the compositor fetched nothing for the window in 5 s); the text stays on the clipboard");
      queue.advance(std::chrono::seconds(10));
      EXPECT_EQ(pasteboard->string(), "ls -la");
    }
    EXPECT_EQ(selection->contents, (PasteboardSnapshot{{{Plain::plainText, "selected by the user"}}}));
  }
}

// GNOME's compositor copies the clipboard's text for itself as it takes it over, before the chord, but
// on a busy machine reads that answer only after the chord: that is no paste. The window's own fetch
// may come seconds later (a browser just started); until it does the text stays on offer, and when none
// comes it stays on the clipboard with the pill saying so.
TEST_F(PasterTest, OnWaylandTheCompositorsCopyReadAfterTheChordIsNoPaste) {
  struct Case {
    const char* name;
    PasteboardSnapshot before;   // the user's clipboard
    int copyReadAt;              // ms after the chord
    std::optional<int> fetchAt;  // the window's fetch, ms after the chord; none: never
    bool otherProgramFetches = false;  // at 1 s
    bool copiedMeanwhile = false;      // the user copies at 2 s
    Paster::Outcome outcome;
  };
  const PasteboardSnapshot held = userClipboard;
  const PasteboardSnapshot copied = {{{Plain::plainText, "copied meanwhile"}}};
  const Case cases[] = {
      {"held, the window fetches 3.3 s later", held, 1, 3300, false, false, Paster::Outcome::pasted},
      {"held, the window fetches at once", held, 1, 10, false, false, Paster::Outcome::pasted},
      {"the copy read late, the window fetches first", held, 40, 10, false, false, Paster::Outcome::pasted},
      {"held, the window never fetches", held, 1, std::nullopt, false, false, Paster::Outcome::keptOnClipboard},
      {"empty, the window never fetches", {}, 1, std::nullopt, false, false, Paster::Outcome::keptOnClipboard},
      {"held, another program fetches", held, 1, std::nullopt, true, false, Paster::Outcome::keptOnClipboard},
      {"held, the user copies meanwhile", held, 1, std::nullopt, false, true, Paster::Outcome::notTaken},
  };
  focus->windowClass.reset();
  fetchAfter.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pasteboard->contents = c.before;
    pasteboard->owned = false;
    outcomes.clear();
    notices.clear();
    auto paster = makePaster();
    paster->paste("ls -la", record());
    startHere();
    requests->request(true, true);
    requests->request(false, true);
    requests->request(false, true, "UTF8_STRING");  // the compositor's copy, unread
    at(grace);
    ASSERT_EQ(keys->sent.size(), 1u);
    keys->sent.clear();
    const int chord = grace;
    bool restoredEarly = false;
    for (int t = chord; t <= chord + ms(Paster::fetchWait) + 100; ++t) {
      at(t);
      if (t == chord + c.copyReadAt) requests->answerRead(false, "UTF8_STRING");
      if (c.fetchAt && t == chord + *c.fetchAt) requests->fetch();
      if (c.otherProgramFetches && t == chord + 1000) requests->request(false, false, "UTF8_STRING", true);
      if (c.copiedMeanwhile && t == chord + 2000) pasteboard->takenElsewhere(copied);
      // The text stays on offer until the window's fetch, and 0.2 s after it.
      if (c.outcome == Paster::Outcome::pasted && t < chord + *c.fetchAt + ms(Paster::restoreAfterFetch))
        restoredEarly = restoredEarly || pasteboard->string() != "ls -la";
    }
    EXPECT_FALSE(restoredEarly) << "the user's clipboard came back before the window fetched the text";
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    queue.advance(std::chrono::seconds(10));
    if (c.outcome == Paster::Outcome::pasted) {
      EXPECT_THAT(notices, ElementsAre(""));
      EXPECT_EQ(pasteboard->contents, c.before);
    } else if (c.copiedMeanwhile) {
      EXPECT_THAT(notices, ElementsAre(Paster::notTakenNotice));
      EXPECT_EQ(pasteboard->contents, copied);
    } else {
      EXPECT_THAT(notices, ElementsAre(Paster::keptNotice));
      EXPECT_EQ(pasteboard->string(), "ls -la");
    }
  }
}

// After the chord the window fetches the text: only then may the next paste take the clipboard, and
// what the chord needed (a key bound to its letter) go; a window that never fetches it, at the bound.
TEST_F(PasterTest, AfterTheChordThePasterWaitsForTheWindowToFetchTheText) {
  fetchAfter.reset();
  auto paster = makePaster();
  paster->paste("first");
  paster->paste("second");
  at(chordAt);
  ASSERT_EQ(keys->chords, 1);
  at(40);
  requests->request(false, true);  // a look at the types is not the fetch
  at(45);
  requests->fetch();  // it fetches "first"
  at(45 + grace - 1);
  EXPECT_EQ(keys->taken, 0);
  EXPECT_EQ(pasteboard->string(), "first");
  at(45 + grace);
  EXPECT_EQ(keys->taken, 1);
  EXPECT_EQ(pasteboard->string(), "second");
  const int second = 45 + grace + chordAt;
  at(second);
  EXPECT_EQ(keys->chords, 2);
  at(second + ms(Paster::fetchWait) - 1);
  EXPECT_EQ(keys->taken, 1);
  at(second + ms(Paster::fetchWait));
  EXPECT_EQ(keys->taken, 2) << "fetched nothing: let go at the bound";
}

// Two transcripts that finish together: the second takes the clipboard only after the window has
// fetched the first, so each chord pastes its own text, and the user's clipboard comes back once.
TEST_F(PasterTest, PastesGoOneAfterAnotherEachChordWithItsOwnText) {
  pasteboard->contents = userClipboard;
  std::vector<std::string> fetchedTexts;
  fetchAfter.reset();
  keys->onChord = [&] {
    queue.postAfter(milliseconds(50), [&] {
      fetchedTexts.push_back(*pasteboard->string());
      requests->fetch();
    });
  };
  auto paster = makePaster();
  paster->paste("first", record());
  paster->paste("second", record());
  EXPECT_EQ(pasteboard->string(), "first");
  at(chordAt + 50 + grace);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
  EXPECT_EQ(pasteboard->string(), "second");
  const int second = chordAt + 50 + grace + chordAt;
  at(second + 50 + grace);
  EXPECT_THAT(fetchedTexts, ElementsAre("first", "second"));
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted, Paster::Outcome::pasted));
  at(second + 599);
  EXPECT_EQ(pasteboard->string(), "second");
  at(second + 600);
  EXPECT_EQ(pasteboard->contents, userClipboard);
  EXPECT_EQ(pasteboard->writes, 1);
}

// A chord that cannot be typed (no key for it, no display): never logged as posted, the text stays on
// the clipboard (no restore puts the old one over it), and a borrowed selection goes back at once.
TEST_F(PasterTest, AChordThatCannotBeTypedLeavesTheTextOnTheClipboard) {
  pasteboard->contents = userClipboard;
  selection->contents = {{{Plain::plainText, "selected by the user"}}};
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  keys->typeable = false;
  auto paster = makePaster();
  paster->paste("make install", record());
  at(chordAt);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::keptOnClipboard));
  EXPECT_THAT(notices, ElementsAre(Paster::keptNotice));
  EXPECT_EQ(log.back(), "paste: not pasted (Shift+Insert could not be typed); the text stays on the clipboard");
  EXPECT_EQ(selection->string(), "selected by the user");
  at(10000);
  EXPECT_EQ(pasteboard->string(), "make install");
  EXPECT_EQ(pasteboard->writes, 0);

  // Also when an earlier paste's restore was still due.
  keys->typeable = true;
  focus->windowClass = editor;
  paster->paste("one");
  at(10000 + chordAt + *fetchAfter + grace);
  keys->typeable = false;
  paster->paste("two", record());
  at(10000 + 3 * chordAt + *fetchAfter + grace);
  EXPECT_EQ(outcomes.back(), Paster::Outcome::keptOnClipboard);
  at(20000);
  EXPECT_EQ(pasteboard->string(), "two");
}

// With this application's menu open the chord would go into the menu: the menu is closed and the
// text goes to the window that had the focus before it; where that cannot be, it stays on the clipboard.
TEST_F(PasterTest, WithItsOwnMenuOpenItPastesIntoTheWindowBelowOrKeepsTheText) {
  struct Case {
    const char* name;
    bool canGoBack;
    int focusBackAt;  // -1: never
    Paster::Outcome outcome;
  };
  const Case cases[] = {
      {"the focus is back at once", true, 0, Paster::Outcome::pasted},
      {"the focus comes back later", true, 300, Paster::Outcome::pasted},
      {"the focus never comes back", true, -1, Paster::Outcome::keptOnClipboard},
      {"no window to go back to", false, -1, Paster::Outcome::keptOnClipboard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHere();
    pasteboard->contents = userClipboard;
    focus->popup = true;
    focus->canGoBack = c.canGoBack;
    focus->returned = c.focusBackAt == 0;
    keys->chords = 0;
    outcomes.clear();
    log.clear();
    auto paster = makePaster();
    paster->paste("into the editor", record());
    EXPECT_EQ(log.front(), "paste: a menu of Parlet is open: closing it to paste into the window that had the focus");
    for (int t = 0; t <= 2000; t += 10) {
      if (t == c.focusBackAt) focus->returned = true;
      at(t);
    }
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    EXPECT_EQ(keys->chords, c.outcome == Paster::Outcome::pasted ? 1 : 0);
    EXPECT_EQ(pasteboard->string().value_or(""),
              c.outcome == Paster::Outcome::pasted ? "caf\xC3\xA9" : "into the editor");
  }
}

// In gvim no chord pastes in every mode (Ctrl+V starts a visual block, or inserts the next key
// literally, and Shift+Insert types "<S-Insert>"): no key goes, and the pill says how to paste.
TEST_F(PasterTest, VimGetsNoKeyAndTheTextStaysOnTheClipboardWithHowToPasteIt) {
  pasteboard->contents = userClipboard;
  selection->contents = {{{Plain::plainText, "selected by the user"}}};
  focus->front = "Gvim";
  focus->windowClass = WindowClass{"Gvim", "gvim"};
  makePaster()->paste("dictated into vim", record());
  at(10000);
  EXPECT_EQ(keys->chords, 0);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::keptOnClipboard));
  EXPECT_THAT(notices, ElementsAre("On the clipboard: paste it in Vim with \"+p"));
  EXPECT_EQ(log.back(), "paste: not pasted (no chord pastes into Gvim in every mode); the text stays on the clipboard");
  EXPECT_EQ(pasteboard->string(), "dictated into vim");
  EXPECT_EQ(selection->string(), "selected by the user");
}

// A clipboard and a selection that were empty before the dictation are empty again once the window
// has taken the text.
TEST_F(PasterTest, AnEmptyClipboardAndSelectionAreLeftEmpty) {
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  fetchesSelection = true;
  pasteboard->contents.clear();
  selection->contents.clear();
  makePaster()->paste("hello");
  EXPECT_EQ(pasteboard->string(), "hello");
  EXPECT_EQ(selection->string(), "hello");
  queue.advance(Paster::fetchWait + std::chrono::seconds(1));
  EXPECT_TRUE(pasteboard->contents.empty());
  EXPECT_FALSE(pasteboard->ownsContents()) << "the clipboard has no owner, as before";
  EXPECT_TRUE(selection->contents.empty());
  queue.advance(std::chrono::seconds(30));
  EXPECT_TRUE(pasteboard->contents.empty());
}

// The user copies or selects something while the window has yet to fetch the text: what they copied
// stays, and nothing of the dictation's snapshot is put over it.
TEST_F(PasterTest, WhatTheUserCopiesMeanwhileIsNotOverwrittenByTheRestore) {
  pasteboard->contents = userClipboard;
  selection->contents = {{{Plain::plainText, "selected by the user"}}};
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  fetchAfter = 1500;
  fetchesSelection = true;
  makePaster()->paste("hello");
  at(chordAt + 500);
  const PasteboardSnapshot copied = {{{Plain::plainText, "copied meanwhile"}}};
  pasteboard->takenElsewhere(copied);
  selection->takenElsewhere({{{Plain::plainText, "selected meanwhile"}}});
  queue.advance(Paster::fetchWait);
  EXPECT_EQ(pasteboard->contents, copied);
  EXPECT_EQ(selection->string(), "selected meanwhile");
  EXPECT_EQ(pasteboard->writes, 0);
}

TEST_F(PasterTest, InsideThisApplicationPastesThroughTheFocusedWidget) {
  focus->front = focus->own;
  focus->keyWindow = "Archive";
  focus->firstResponder = "QLineEdit";
  pasteboard->contents = userClipboard;
  makePaster()->paste("hi", record());
  EXPECT_EQ(focus->pasteActions, 1);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
  at(599);
  EXPECT_EQ(pasteboard->string(), "hi");
  at(600);
  EXPECT_EQ(pasteboard->contents, userClipboard);
  at(1000);
  EXPECT_EQ(keys->chords, 0);
  EXPECT_THAT(log, ElementsAre("paste: front=org.parlet.Parlet isSelf=true keyWin=Archive firstResp=QLineEdit chars=2 wrote_pb=2",
                               "paste: sendAction(paste:) result=true"));

  // No widget took it: Ctrl+V, which this application pastes without asking for the clipboard.
  startHere();
  log.clear();
  outcomes.clear();
  fetchAfter.reset();
  focus->pasteActionHandled = false;
  makePaster()->paste("hi", record());
  at(19);
  EXPECT_EQ(keys->chords, 0);
  at(20);
  EXPECT_EQ(keys->chords, 1);
  EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
  EXPECT_THAT(log, ElementsAre(::testing::_, "paste: sendAction(paste:) result=false",
                               "paste: sendAction failed, fell back to Ctrl+V"));
  at(620);
  EXPECT_EQ(pasteboard->contents, userClipboard);
}

TEST_F(PasterTest, UnknownOwnIdentifierIsNeverSelf) {
  focus->own.reset();
  focus->front.reset();
  makePaster()->paste("a");
  at(chordAt);
  EXPECT_EQ(log.front(), "paste: front=? isSelf=false keyWin=? firstResp=nil chars=1 wrote_pb=1");
  EXPECT_EQ(keys->chords, 1);
}

TEST_F(PasterTest, PastesWithin600msRestoreTheUsersClipboardOnceAfterTheLast) {
  pasteboard->contents = userClipboard;
  auto paster = makePaster();
  paster->paste("first dictation");
  at(500);  // the first chord went at 30, the window fetched the text at 40
  paster->paste("second dictation");
  at(631);  // the first paste's restore would have run at 630
  EXPECT_EQ(pasteboard->string(), "second dictation");
  at(1129);  // the second chord went at 530
  EXPECT_EQ(pasteboard->string(), "second dictation");
  at(1130);
  EXPECT_EQ(pasteboard->contents, userClipboard);
  EXPECT_EQ(pasteboard->writes, 1);
  at(5000);
  EXPECT_EQ(pasteboard->writes, 1);

  // A later paste takes a fresh snapshot.
  pasteboard->contents = {{{Plain::plainText, "copied later"}}};
  paster->paste("third");
  at(5000 + chordAt + 600);
  EXPECT_EQ(pasteboard->string(), "copied later");
}

TEST_F(PasterTest, RestoreRunsEvenWhenThePasterIsGone) {
  pasteboard->contents = userClipboard;
  makePaster()->paste("text");
  at(chordAt + 600);
  EXPECT_EQ(keys->chords, 1);
  EXPECT_EQ(pasteboard->contents, userClipboard);
}

// Without word of the requests the chord goes after the longest wait, and the window is taken to have
// fetched the text as long after it.
TEST_F(PasterTest, WithoutTheRequestsTheChordGoesAndTheClipboardComesBack) {
  requests = nullptr;
  fetchAfter.reset();
  pasteboard->contents = userClipboard;
  const int bound = ms(Paster::requestWait);
  for (std::optional<WindowClass> window : {std::optional(editor), std::optional<WindowClass>()}) {
    SCOPED_TRACE(window ? "a named window" : "a window that cannot be named");
    startHere();
    focus->windowClass = window;
    keys->chords = 0;
    outcomes.clear();
    makePaster()->paste("blind", record());
    const int chord = window ? chordAt : bound;
    at(chord - 1);
    EXPECT_EQ(keys->chords, 0);
    at(chord);
    EXPECT_EQ(keys->chords, 1);
    at(chord + bound);
    EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
    at(chord + 600);
    EXPECT_EQ(pasteboard->contents, userClipboard);
  }
}

TEST_F(PasterTest, ATerminalGetsItsOwnChordAndOnlyASelectionPasterIsOfferedTheSelection) {
  struct Case {
    std::optional<WindowClass> window;
    PasteChord chord;
    std::string logged;
    bool selectionHoldsText;
  };
  const Case cases[] = {
      {WindowClass{"Firefox", "Navigator"}, PasteChord::controlV, "paste: posted Ctrl+V", false},
      {WindowClass{"Xfce4-terminal", "xfce4-terminal"}, PasteChord::controlShiftV, "paste: posted Ctrl+Shift+V", false},
      {WindowClass{"XTerm", "xterm"}, PasteChord::shiftInsert, "paste: posted Shift+Insert", true},
      {WindowClass{"Emacs", "emacs"}, PasteChord::shiftInsert, "paste: posted Shift+Insert", true},
      // A native Wayland window: GTK and Qt fields paste the clipboard with it, terminals the selection.
      {std::nullopt, PasteChord::shiftInsert, "paste: posted Shift+Insert", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window ? c.window->className : "a window that cannot be named");
    pasteboard->contents = userClipboard;
    selection->contents = {{{Plain::plainText, "selected by the user"}}};
    focus->front = c.window ? std::optional(c.window->className) : std::nullopt;
    focus->windowClass = c.window;
    keys->sent.clear();
    log.clear();
    startHere();
    makePaster()->paste("ls -la");
    if (!c.window) {  // the compositor takes both over
      requests->request(true, true);
      requests->request(false, true);
      requests->fetch();
    }
    at(chordAt);
    EXPECT_THAT(keys->sent, ElementsAre(c.chord));
    EXPECT_EQ(log.back(), c.logged);
    EXPECT_EQ(pasteboard->string(), "ls -la");
    EXPECT_EQ(selection->string(), c.selectionHoldsText ? "ls -la" : "selected by the user");
    queue.advance(Paster::restoreDelay);
    EXPECT_EQ(pasteboard->contents, userClipboard);
    EXPECT_EQ(selection->contents, (PasteboardSnapshot{{{Plain::plainText, "selected by the user"}}}));
  }
}

// A native Wayland window whose focused widget is known to be a text field pastes the clipboard with
// Shift+Insert: the selection it holds (a name's stem in a rename field) stays, so the paste replaces
// it, and so does the user's. A terminal, a widget of unknown role, a role that cannot be known, and
// every window X11 names are offered the text as the selection too.
TEST_F(PasterTest, ANativeTextFieldIsOfferedTheClipboardOnlyAndKeepsItsSelection) {
  struct FakeWidget : platform::desktop::FocusedWidget {
    std::optional<std::string> roleName() override { return role; }
    std::optional<std::string> role;
  };
  struct Case {
    std::optional<std::string> role;
    std::optional<WindowClass> window;
    bool selectionOffered;
  };
  const Case cases[] = {
      {"text box", std::nullopt, false},  // GTK 4's entry
      {"entry", std::nullopt, false},     // GTK 3's
      {"text", std::nullopt, false},
      {"terminal", std::nullopt, true},
      {"document web", std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {"entry", WindowClass{"XTerm", "xterm"}, true},
  };
  fetchAfter.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.value_or("no role") + (c.window ? " in " + c.window->className : ""));
    auto widget = std::make_shared<FakeWidget>();
    widget->role = c.role;
    focus->windowClass = c.window;
    focus->front = c.window ? std::optional(c.window->className) : std::nullopt;
    pasteboard->contents = userClipboard;
    selection->contents = {{{Plain::plainText, "stem"}}};
    keys->sent.clear();
    outcomes.clear();
    startHere();
    Paster paster({&queue, pasteboard, keys, focus, [this](const std::string& line) { log.push_back(line); },
                   selection, requests, widget});
    paster.paste("Notes", record());
    EXPECT_EQ(pasteboard->string(), "Notes");
    EXPECT_EQ(selection->string(), c.selectionOffered ? "Notes" : "stem");
    if (!c.window) {  // the compositor takes over what is offered, and fetches the clipboard
      if (c.selectionOffered) requests->request(true, true);
      requests->request(false, true);
      requests->fetch();
    }
    at(chordAt + grace);
    EXPECT_THAT(keys->sent, ElementsAre(PasteChord::shiftInsert));
    requests->fetch(c.selectionOffered && c.window);
    at(chordAt + 2 * grace);
    EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
    EXPECT_EQ(selection->string(), c.selectionOffered ? "Notes" : "stem");
    queue.advance(Paster::fetchWait);
    EXPECT_EQ(pasteboard->contents, userClipboard);
    EXPECT_EQ(selection->contents, (PasteboardSnapshot{{{Plain::plainText, "stem"}}}));
  }
}

// Emacs yanks the clipboard with Shift+Insert, xterm the selection: a fetch of either is the paste.
TEST_F(PasterTest, AfterShiftInsertAFetchOfClipboardOrSelectionIsThePaste) {
  for (bool primary : {false, true}) {
    SCOPED_TRACE(primary ? "the selection" : "the clipboard");
    startHere();
    outcomes.clear();
    focus->windowClass = WindowClass{"Emacs", "emacs"};
    fetchesSelection = primary;
    makePaster()->paste("yanked", record());
    at(chordAt + *fetchAfter + grace);
    EXPECT_THAT(outcomes, ElementsAre(Paster::Outcome::pasted));
    queue.advance(std::chrono::seconds(10));
  }
}

TEST_F(PasterTest, TheSelectionComesBackByteForByteAndAnEmptyOneIsLeftEmpty) {
  focus->windowClass = WindowClass{"URxvt", "urxvt"};
  selection->contents = userClipboard;
  auto paster = makePaster();
  paster->paste("make test");
  EXPECT_EQ(selection->string(), "make test");
  at(chordAt + 600);
  EXPECT_EQ(selection->contents, userClipboard);

  selection->contents.clear();
  paster->paste("git status");
  EXPECT_EQ(selection->string(), "git status");
  at(2 * (chordAt + 600));
  EXPECT_TRUE(selection->contents.empty());
}

TEST_F(PasterTest, ARunOfPastesRestoresTheSelectionItFoundBeforeTheFirstThatBorrowedIt) {
  selection->contents = userClipboard;
  auto paster = makePaster();
  paster->paste("into the editor");
  at(100);
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  paster->paste("first command");
  at(200);
  paster->paste("second command");
  EXPECT_EQ(selection->string(), "second command");
  at(200 + chordAt + 600);
  EXPECT_EQ(selection->contents, userClipboard);
  EXPECT_EQ(selection->writes, 1);
}

TEST_F(PasterTest, WithoutTheSelectionAWindowThatPastesItGetsCtrlV) {
  selection = nullptr;
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  makePaster()->paste("echo hi");
  at(chordAt);
  EXPECT_THAT(keys->sent, ElementsAre(PasteChord::controlV));
  EXPECT_EQ(log.back(), "paste: posted Ctrl+V");
}

TEST_F(PasterTest, InsideThisApplicationTheWindowClassIsNotAsked) {
  focus->front = focus->own;
  focus->pasteActionHandled = false;
  focus->windowClass = WindowClass{"XTerm", "xterm"};
  selection->contents = userClipboard;
  makePaster()->paste("hi");
  at(1000);
  EXPECT_THAT(keys->sent, ElementsAre(PasteChord::controlV));
  EXPECT_EQ(selection->contents, userClipboard);
}

}  // namespace
}  // namespace parlet
