// The command's notice question: answered once for a run however many tools ask, and a Ctrl-C
// before the answer is a Cancel, also with --yes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "plovant03/plovant03_linux.h"
#include "prompt.h"

namespace {

// Rewinds first, since the prompt leaves the stream's position behind what it wrote.
std::string ReadAll(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    return text;
}

// Resumes one character after the start of each match, so overlapping ones count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int Ask() {
    return plat::Current().MessageBox(L"Update at your own risk.", L"Warning", 49);
}

TEST(CliPrompt, WithYesEveryToolTakesTheOneAnswer) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cli::NoticePrompt prompt(true);
    prompt.YesOutput(out);
    prompt.Install();
    // Sized before the threads start and not resized, so each thread can write its own element
    // without a lock; the joins below make the values visible to the checks.
    std::vector<int> answers(6, 0);
    std::vector<std::thread> tools;
    for (size_t i = 0; i < answers.size(); ++i)
        tools.emplace_back([&answers, i] { answers[i] = Ask(); });
    for (auto& t : tools)
        t.join();
    prompt.Uninstall();
    for (int a : answers)
        EXPECT_EQ(a, PLOVANT03_IDOK);
    const std::string text = ReadAll(out);
    // Six threads asked, but the question and its answer are printed once.
    EXPECT_EQ(Count(text, "Warning:"), 1u) << text;
    EXPECT_EQ(Count(text, "Answered OK (--yes)."), 1u) << text;
    std::fclose(out);
}

TEST(CliPrompt, ACtrlCBeforeTheAnswerIsCancelEvenWithYes) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cli::NoticePrompt prompt(true);
    prompt.YesOutput(out);
    prompt.Install();
    // No question is open, so Interrupt returns false, yet the interrupt is kept and decides the
    // first Ask below in spite of the true given to the constructor.
    EXPECT_FALSE(prompt.Interrupt()) << "nothing was being asked";
    EXPECT_EQ(Ask(), PLOVANT03_IDCANCEL);
    EXPECT_EQ(Ask(), PLOVANT03_IDCANCEL) << "the later tools take the same answer";
    prompt.Uninstall();
    const std::string text = ReadAll(out);
    EXPECT_NE(text.find("Answered Cancel (interrupted before the answer)."), std::string::npos) << text;
    EXPECT_EQ(text.find("Answered OK"), std::string::npos) << text;
    std::fclose(out);
}

} // namespace
