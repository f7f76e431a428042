// SPDX-License-Identifier: ISC
// Saves that fail, are killed or race each other never lose, tear or take over a document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "program.h"

namespace fsmtest {
namespace {

// A replace or a first save that fails half way, each way it can.
TEST(AtomicSave, FailedSavesLeaveTheOldDocumentWholeAndNoStrayFile) {
    const std::string big(1 << 20, 'n');
    struct Row {
        const char* what;
        Request (*make)(const Site&, const std::string& body);
        std::string want;  // the reply; empty when the program is killed
    } rows[] = {
        {"body ends early", save_cut_short, reply(kWriteFailed)},
        {"disk full", save_on_full_disk, reply(kWriteFailed)},
        {"killed half way", save_killed_half_way, ""},
    };
    for (const Row& row : rows) {
        for (bool exists : {true, false}) {
            Site site;
            if (exists) site.write("doc.fsm", "pw\nold content");
            Result have = run(row.make(site, body("doc", "pw", big)));
            std::string what = std::string(row.what) + (exists ? ", replace" : ", new");
            EXPECT_EQ(have.out, row.want) << what << ": have " << show(have.out);
            if (exists) {
                EXPECT_EQ(site.files(), one("doc.fsm")) << what;
                EXPECT_EQ(site.read("doc.fsm"), "pw\nold content") << what;
            } else {
                EXPECT_TRUE(site.files().empty())
                    << what << ": have " << site.files().size() << " files, want none";
            }
        }
    }
}

// A save killed between naming its new file and the rename leaves
// "doc.fsm.tmp": the next replace takes the side name over and leaves none.
TEST(AtomicSave, NextReplaceTakesOverAKilledSavesSideName) {
    Site site;
    site.write("doc.fsm", "pw\nold content");
    site.write("doc.fsm.tmp", "pw\nhalf made");
    Result have = run(save_request(site, body("doc", "pw", "new content")));
    EXPECT_EQ(have.out, reply(kOk)) << "have " << show(have.out);
    EXPECT_EQ(site.read("doc.fsm"), "pw\nnew content");
    EXPECT_EQ(site.files(), one("doc.fsm")) << "the side name left over";
}

// Two first saves of one name at the same moment: exactly one wins.
TEST(AtomicSave, FirstSavesOfOneNameDoNotRace) {
    for (int round = 0; round < 20; ++round) {
        Site site;
        std::string content_a(200000, 'a'), content_b(200000, 'b');
        // Both see the name free before either sends its content.
        Request ra = save_request(site, body("doc", "alpha", content_a));
        Request rb = save_request(site, body("doc", "beta", content_b));
        std::atomic<int> paused{0};
        auto barrier = [&] {
            ++paused;
            while (paused < 2)
                usleep(1000);
        };
        ra.pause_after = strlen("doc\nalpha\n"), ra.at_pause = barrier;
        rb.pause_after = strlen("doc\nbeta\n"), rb.at_pause = barrier;
        Result a, b;
        std::thread ta([&] { a = run(ra); });
        std::thread tb([&] { b = run(rb); });
        ta.join();
        tb.join();
        bool a_won = a.out == reply(kOk);
        bool b_won = b.out == reply(kOk);
        ASSERT_NE(a_won, b_won) << "round " << round << ": have " << show(a.out) << " and "
                                << show(b.out) << ", want one OK";
        EXPECT_EQ((a_won ? b : a).out, reply(kRefused)) << "round " << round;
        std::string want = a_won ? "alpha\n" + content_a : "beta\n" + content_b;
        EXPECT_TRUE(site.read("doc.fsm") == want) << "round " << round << ": torn document";
        EXPECT_EQ(site.files(), one("doc.fsm")) << "round " << round;
    }
}

// Loads while saves replace the document see the old or the new version whole.
TEST(AtomicSave, LoadsDuringReplacesSeeWholeVersions) {
    Site site;
    const std::string small = "small version\n", large(300000, 'L');
    ASSERT_EQ(run(save_request(site, body("doc", "pw", small))).out, reply(kOk));
    bool stop = false;
    std::thread saver([&] {
        for (int i = 0; !stop; ++i) {
            run(save_request(site, body("doc", "pw", i % 2 ? small : large)));
        }
    });
    int torn = 0;
    for (int i = 0; i < 150; ++i) {
        Result have = run(load_request(site, body("doc", "pw")));
        if (have.out != reply(kOk + small) && have.out != reply(kOk + large)) ++torn;
    }
    stop = true;
    saver.join();
    EXPECT_EQ(torn, 0) << "loads that were not one whole version";
    EXPECT_EQ(site.files(), one("doc.fsm"));
}

// Replaces with the right password from many processes at once all land whole.
TEST(AtomicSave, ConcurrentReplacesAllLandWhole) {
    Site site;
    ASSERT_EQ(run(save_request(site, body("doc", "pw", "start"))).out, reply(kOk));
    std::vector<std::thread> savers;
    std::vector<Result> results(8);
    for (int i = 0; i < 8; ++i) {
        savers.emplace_back([&, i] {
            results[i] = run(save_request(site, body("doc", "pw", std::string(50000, 'a' + i))));
        });
    }
    for (std::thread& t : savers)
        t.join();
    for (const Result& r : results)
        EXPECT_EQ(r.out, reply(kOk));
    std::string stored = site.read("doc.fsm");
    ASSERT_EQ(stored.size(), 3u + 50000u);
    EXPECT_EQ(stored.find_first_not_of(stored[3], 3), std::string::npos) << "torn document";
    EXPECT_EQ(site.files(), one("doc.fsm"));
}

}  // namespace
}  // namespace fsmtest
