// The progress task dialog and the message boxes the program shows. The
// program has no window of its own: the console implementation writes to the
// terminal and turns Ctrl-C into the dialog's Cancel click; the recording
// implementation keeps everything for tests to inspect.
#ifndef NX_PLATFORM_DIALOGS_H
#define NX_PLATFORM_DIALOGS_H

#include <signal.h>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace nx {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Control identifiers of the task dialog's buttons.
constexpr int idOK = 1;
constexpr int idCancel = 2;

// Raised when a button of the task dialog is clicked; setting accept to
// false keeps the dialog from carrying out the button's own action.
using TControlClickEvent = std::function<void(int controlId, bool& accept)>;

class IDialogs {
public:
  virtual ~IDialogs() = default;

  // The modeless progress dialog (marquee bar, one Cancel button).
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetMainInstruction(const std::string& text) = 0;
  virtual void Show() = 0;
  virtual void Close() = 0;
  virtual void BringToFront() = 0;
  virtual bool Showing() const = 0;
  // Serves what is pending for the dialog (a Cancel click), the way a
  // window-message pump would; wait loops call it between their sleeps.
  virtual void ProcessMessages() = 0;

  TControlClickEvent OnControlClick;

  // Message boxes with one OK button. MessageDlg shows only its content;
  // the error and information boxes show an instruction and a content text
  // under the title "Error" or "Information".
  virtual void MessageDlg(TMsgDlgType type, const std::string& content) = 0;
  virtual void ErrorBox(const std::string& instruction, const std::string& content) = 0;
  virtual void InformationBox(const std::string& instruction, const std::string& content) = 0;

  void WarningBox(const std::string& content) { MessageDlg(TMsgDlgType::mtWarning, content); }

  // One line of progress (a count, a countdown), rewritten in place; it is
  // cleared by ProgressDone and before the next message.
  virtual void Progress(const std::string& text) { (void)text; }
  virtual void ProgressDone() {}

protected:
  // Raises OnControlClick; answers whether the click was accepted.
  bool ClickControl(int controlId);
};

// Writes dialog texts and messages to a terminal stream. While the progress
// dialog is shown, SIGINT is caught and served as a Cancel click by the next
// ProcessMessages; the previous SIGINT disposition returns on Close.
class TConsoleDialogs final : public IDialogs {
public:
  // Progress is written only when ShowProgress is set (the stream is a
  // terminal): elsewhere a rewritten line is only noise.
  explicit TConsoleDialogs(std::ostream& out, bool showProgress = false);
  ~TConsoleDialogs() override;

  void SetTitle(const std::string& title) override;
  void SetMainInstruction(const std::string& text) override;
  void Show() override;
  void Close() override;
  void BringToFront() override;
  bool Showing() const override { return IsShowing; }
  void ProcessMessages() override;

  void MessageDlg(TMsgDlgType type, const std::string& content) override;
  void ErrorBox(const std::string& instruction, const std::string& content) override;
  void InformationBox(const std::string& instruction, const std::string& content) override;
  void Progress(const std::string& text) override;
  void ProgressDone() override;

private:
  // The stream, with the progress line cleared first.
  std::ostream& Text();

  std::ostream& Out;
  bool ShowProgress = false;
  bool ProgressShown = false;
  std::string Title;
  std::string Instruction;
  bool IsShowing = false;
  bool HandlerInstalled = false;
  struct sigaction PreviousAction {};
};

// Keeps every call for tests. PressCancel queues a click that the next
// ProcessMessages delivers, as a real click would arrive.
class TRecordingDialogs final : public IDialogs {
public:
  enum class TKind { Title, Instruction, Show, Close, BringToFront, Message, ErrorBox, InformationBox };
  struct TEntry {
    TKind Kind;
    TMsgDlgType Type = TMsgDlgType::mtCustom;  // for Message
    std::string Instruction;                  // instruction, title or box instruction
    std::string Content;
  };

  void SetTitle(const std::string& title) override;
  void SetMainInstruction(const std::string& text) override;
  void Show() override;
  void Close() override;
  void BringToFront() override;
  bool Showing() const override { return IsShowing; }
  void ProcessMessages() override;

  void MessageDlg(TMsgDlgType type, const std::string& content) override;
  void ErrorBox(const std::string& instruction, const std::string& content) override;
  void InformationBox(const std::string& instruction, const std::string& content) override;

  void Progress(const std::string& text) override {
    LastProgress = text;
    ++ProgressCalls;
  }

  void PressCancel() { CancelPending = true; }

  // The message boxes only (warnings, errors, information), in order.
  std::vector<TEntry> Messages() const;

  std::vector<TEntry> Entries;
  std::string Title;
  std::string Instruction;
  int ProcessMessagesCalls = 0;
  std::string LastProgress;
  int ProgressCalls = 0;

private:
  bool IsShowing = false;
  bool CancelPending = false;
};

}  // namespace nx

#endif  // NX_PLATFORM_DIALOGS_H
