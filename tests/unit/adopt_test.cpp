// What start-up reads of the previous daemon's var.ini (array/adopt.cpp).
#include "array/adopt.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

// read_previous_run takes the fields it needs from the quoted key="value" lines of var.ini. The
// version and fsProgress lines, the latter with escaped quotes inside its value, are written too,
// but no field of them is checked here. A file that does not exist gives a previous_run whose
// fields are all empty, which is what start-up sees on a fresh boot.
TEST(Adopt, ThePreviousRunIsReadFromVarIniAndAFreshBootHasNone) {
  temp_dir dir;
  std::string path = dir.write("var.ini",
                               "version=\"6.12.0\"\n"
                               "fsState=\"Starting\"\n"
                               "startMode=\"Maintenance\"\n"
                               "sbClean=\"yes\"\n"
                               "safeMode=\"no\"\n"
                               "fsProgress=\"fsState=\\\"Started\\\"\"\n"
                               "csrf_token=\"0123ABCD\"\n"
                               "fsCopyPrcnt=\"42\"\n");
  previous_run p = read_previous_run(path.c_str());
  EXPECT_EQ(p.fs_state, "Starting");
  EXPECT_EQ(p.start_mode, "Maintenance");
  EXPECT_EQ(p.sb_clean, "yes");
  EXPECT_EQ(p.safe_mode, "no");
  EXPECT_EQ(p.csrf_token, "0123ABCD");
  EXPECT_EQ(p.copy_percent, "42");

  previous_run none = read_previous_run(dir.file("missing.ini").c_str());
  EXPECT_TRUE(none.fs_state.empty() && none.start_mode.empty() && none.csrf_token.empty());
}

// The percent comes from a file: only a number of at most three digits reaches the text.
TEST(Adopt, AnInterruptedCopySaysWhereItWasCutAndThatItStartsOver) {
  // Only 42 is a number of at most three digits. The empty text, a sign, four digits, a trailing
  // letter and a text with a quote and a line end all print "?" in its place.
  EXPECT_EQ(interrupted_copy_text("42"),
            "Parity-swap copy interrupted at 42%: it ended with the daemon; Copy starts it over");
  for (const char *odd : {"", "-1", "1000", "4x", "42%\"\n"})
    EXPECT_EQ(interrupted_copy_text(odd),
              "Parity-swap copy interrupted at ?%: it ended with the daemon; Copy starts it over")
        << odd;
}

}  // namespace
