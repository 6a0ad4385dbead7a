/*
 * Serves dialog calls in two ways: as text on a stream, and as entries appended to a list. On the
 * console, SIGINT only sets a flag; ProcessMessages later takes the flag, asks OnControlClick
 * through ClickControl, and closes the dialog if the click stays accepted. A wait loop therefore
 * has to keep calling ProcessMessages, or Ctrl-C has no effect between Show and Close. The
 * recording class runs the same click path from CancelPending instead of a signal.
 */
#include "Dialogs.h"

#include <csignal>

#include <ostream>

namespace nx {

namespace {

// Set by the SIGINT handler, consumed by ProcessMessages on the main thread.
volatile std::sig_atomic_t InterruptPending = 0;

// Does nothing but set the flag, because stream output and callbacks are not async-signal-safe.
extern "C" void OnInterrupt(int) { InterruptPending = 1; }

const char* TypeCaption(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return "Warning";
    case TMsgDlgType::mtError: return "Error";
    case TMsgDlgType::mtInformation: return "Information";
    case TMsgDlgType::mtConfirmation: return "Confirm";
    case TMsgDlgType::mtCustom: break;
  }
  // An empty caption makes MessageDlg print the content alone.
  return "";
}

}  // namespace

// With no handler assigned the click counts as accepted.
bool IDialogs::ClickControl(int controlId) {
  bool accept = true;
  if (OnControlClick) OnControlClick(controlId, accept);
  return accept;
}

// ---------------------------------------------------------------- console

TConsoleDialogs::TConsoleDialogs(std::ostream& out, bool showProgress)
    : Out(out), ShowProgress(showProgress) {}

TConsoleDialogs::~TConsoleDialogs() {
  Close();
  ProgressDone();
}

std::ostream& TConsoleDialogs::Text() {
  ProgressDone();
  return Out;
}

void TConsoleDialogs::Progress(const std::string& text) {
  // Does not go through Text(), which would erase the line before each rewrite.
  if (!ShowProgress) return;
  // Back to the line's start, the text, the rest of the line erased.
  Out << '\r' << text << "\x1b[K" << std::flush;
  ProgressShown = true;
}

void TConsoleDialogs::ProgressDone() {
  // Text() calls this before every write, so it must cost nothing when no progress line is up.
  if (!ProgressShown) return;
  Out << "\r\x1b[K" << std::flush;
  ProgressShown = false;
}

void TConsoleDialogs::SetTitle(const std::string& title) { Title = title; }

void TConsoleDialogs::SetMainInstruction(const std::string& text) {
  Instruction = text;
  // Before Show the text is only stored, and Show prints it.
  if (IsShowing) Text() << Instruction << '\n' << std::flush;
}

void TConsoleDialogs::Show() {
  if (IsShowing) return;
  IsShowing = true;
  // Cleared before the handler goes in, so an old interrupt cannot cancel the new dialog.
  InterruptPending = 0;
  struct sigaction action {};
  // The flags stay zero, without SA_RESTART, so Ctrl-C can also cut short a blocking sleep.
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  HandlerInstalled = sigaction(SIGINT, &action, &PreviousAction) == 0;
  if (!Title.empty()) Text() << Title << '\n';
  if (!Instruction.empty()) Text() << Instruction << '\n';
  Text() << "(Press Ctrl-C to cancel.)\n" << std::flush;
}

void TConsoleDialogs::Close() {
  if (!IsShowing) return;
  IsShowing = false;
  // PreviousAction holds a valid disposition only if the install in Show succeeded.
  if (HandlerInstalled) sigaction(SIGINT, &PreviousAction, nullptr);
  HandlerInstalled = false;
  InterruptPending = 0;
}

void TConsoleDialogs::BringToFront() {}

void TConsoleDialogs::ProcessMessages() {
  if (!InterruptPending) return;
  // Cleared before the callback runs; several interrupts since the last call count as one click.
  InterruptPending = 0;
  if (!IsShowing) return;
  Text() << "Cancel\n" << std::flush;
  if (ClickControl(idCancel)) Close();
}

void TConsoleDialogs::MessageDlg(TMsgDlgType type, const std::string& content) {
  // A text that names its kind already ("Error: Could not ...") is not
  // captioned twice.
  const std::string caption = TypeCaption(type);
  // Searching backwards from position 0 tests the prefix only: "Disk full" of type mtError prints
  // as "Error: Disk full", while "Error: Disk full" stays as it is.
  if (!caption.empty() && content.rfind(caption + ": ", 0) != 0) Text() << caption << ": ";
  Text() << content << '\n' << std::flush;
}

void TConsoleDialogs::ErrorBox(const std::string& instruction, const std::string& content) {
  Text() << "Error: " << instruction << '\n' << content << '\n' << std::flush;
}

void TConsoleDialogs::InformationBox(const std::string& instruction, const std::string& content) {
  Text() << "Information: " << instruction << '\n' << content << '\n' << std::flush;
}

// -------------------------------------------------------------- recording

void TRecordingDialogs::SetTitle(const std::string& title) {
  Title = title;
  Entries.push_back({TKind::Title, TMsgDlgType::mtCustom, title, {}});
}

void TRecordingDialogs::SetMainInstruction(const std::string& text) {
  Instruction = text;
  Entries.push_back({TKind::Instruction, TMsgDlgType::mtCustom, text, {}});
}

// Unlike the console version, a repeated Show or Close is recorded again.
void TRecordingDialogs::Show() {
  IsShowing = true;
  Entries.push_back({TKind::Show, TMsgDlgType::mtCustom, {}, {}});
}

void TRecordingDialogs::Close() {
  IsShowing = false;
  Entries.push_back({TKind::Close, TMsgDlgType::mtCustom, {}, {}});
}

void TRecordingDialogs::BringToFront() {
  Entries.push_back({TKind::BringToFront, TMsgDlgType::mtCustom, {}, {}});
}

void TRecordingDialogs::ProcessMessages() {
  ++ProcessMessagesCalls;
  if (!CancelPending) return;
  // A click queued while the dialog is not showing is dropped here, not kept for the next Show.
  CancelPending = false;
  if (IsShowing && ClickControl(idCancel)) Close();
}

void TRecordingDialogs::MessageDlg(TMsgDlgType type, const std::string& content) {
  Entries.push_back({TKind::Message, type, {}, content});
}

void TRecordingDialogs::ErrorBox(const std::string& instruction, const std::string& content) {
  Entries.push_back({TKind::ErrorBox, TMsgDlgType::mtError, instruction, content});
}

void TRecordingDialogs::InformationBox(const std::string& instruction, const std::string& content) {
  Entries.push_back({TKind::InformationBox, TMsgDlgType::mtInformation, instruction, content});
}

std::vector<TRecordingDialogs::TEntry> TRecordingDialogs::Messages() const {
  std::vector<TEntry> out;
  for (const TEntry& e : Entries)
    if (e.Kind == TKind::Message || e.Kind == TKind::ErrorBox || e.Kind == TKind::InformationBox)
      out.push_back(e);
  return out;
}

}  // namespace nx
