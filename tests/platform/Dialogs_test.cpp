/*
 * Takes two dialog implementations through the same cycle of Show, a cancel request,
 * ProcessMessages and a look at the state afterwards. A cancel, whether SIGINT or PressCancel, is
 * merely noted when it arrives; the next pump calls OnControlClick, and the accept flag decides
 * whether the dialog closes. The SIGINT disposition belongs to the whole process, so a console
 * dialog must be shown before the signal is raised and closed before the test ends.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "Dialogs.h"

namespace nx {

TEST(ConsoleDialogs, CtrlCWhileShownBecomesTheCancelClickOnTheNextPump) {
  std::ostringstream out;
  TConsoleDialogs dialogs(out);
  int clicks = 0;
  dialogs.OnControlClick = [&](int id, bool& accept) {
    EXPECT_EQ(id, idCancel);
    ++clicks;
    accept = true;
  };
  dialogs.SetTitle("Tarvek Android Brevane");
  dialogs.SetMainInstruction("Waiting to connect...");
  dialogs.Show();
  // Show must come first: with the default disposition this signal would end the test process.
  ASSERT_EQ(raise(SIGINT), 0);  // caught: the test process goes on
  EXPECT_EQ(clicks, 0) << "the click must wait for the pump";
  dialogs.ProcessMessages();
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(dialogs.Showing()) << "an accepted Cancel closes the dialog";
  // The first pump used up the request, so a second one must not deliver the click again.
  dialogs.ProcessMessages();
  EXPECT_EQ(clicks, 1);
  EXPECT_NE(out.str().find("Waiting to connect..."), std::string::npos);

  // Closed: SIGINT has its previous disposition again.
  struct sigaction now {};
  // A null new action makes this a pure query. The expected SIG_DFL holds as long as nothing else
  // in the process installed a handler before Show.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(ConsoleDialogs, RefusedCancelKeepsTheDialogOpen) {
  std::ostringstream out;
  TConsoleDialogs dialogs(out);
  dialogs.OnControlClick = [](int, bool& accept) { accept = false; };
  dialogs.Show();
  raise(SIGINT);
  dialogs.ProcessMessages();
  EXPECT_TRUE(dialogs.Showing());
  // The refused cancel left the dialog open, so it is closed here explicitly, which gives SIGINT
  // back before the next test.
  dialogs.Close();
}

TEST(ConsoleDialogs, MessagesReachTheTerminalWithTheirTexts) {
  std::ostringstream out;
  TConsoleDialogs dialogs(out);
  // The double space inside the text must come through unchanged. A warning has no title, while
  // the other two boxes put theirs on the line before the text.
  dialogs.WarningBox("Your Tarvek Airports have not been transferred  to your Android device.");
  dialogs.ErrorBox("Android Brevane V1.07", "Cannot connect.");
  dialogs.InformationBox("Android Brevane V1.07", "Done.");
  EXPECT_EQ(out.str(),
            "Warning: Your Tarvek Airports have not been transferred  to your Android device.\n"
            "Error: Android Brevane V1.07\nCannot connect.\n"
            "Information: Android Brevane V1.07\nDone.\n");
}

TEST(RecordingDialogs, CancelIsDeliveredByTheNextPumpOnlyWhileShown) {
  TRecordingDialogs dialogs;
  int clicks = 0;
  // The handler leaves accept alone, yet the dialog closes below, so the flag must arrive as true.
  dialogs.OnControlClick = [&](int, bool&) { ++clicks; };
  // A press before Show is dropped and not kept for later; otherwise the count after the second
  // pump would be 2.
  dialogs.PressCancel();
  dialogs.ProcessMessages();
  EXPECT_EQ(clicks, 0);
  dialogs.Show();
  dialogs.PressCancel();
  EXPECT_EQ(clicks, 0);
  dialogs.ProcessMessages();
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(dialogs.Showing());
  dialogs.MessageDlg(TMsgDlgType::mtInformation, "Sync cancelled.");
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0].Content, "Sync cancelled.");
  EXPECT_EQ(dialogs.Messages()[0].Type, TMsgDlgType::mtInformation);
}

}  // namespace nx
