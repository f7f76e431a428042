// SPDX-License-Identifier: ISC
// Versions: every replace, fsmsave's included, keeps what it replaced, up to FSM_KEEP_VERSIONS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "program.h"

namespace fsmtest {
namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ",") + n;
    return s;
}

TEST(Versions, EveryReplaceKeepsOneUpToTheLimit) {
    struct Row {
        const char* keep;  // FSM_KEEP_VERSIONS; nullptr: unset
        std::string want;  // the version numbers after 13 saves of c1 .. c13
    } rows[] = {
        {nullptr, "3,4,5,6,7,8,9,10,11,12"},
        {"10", "3,4,5,6,7,8,9,10,11,12"},
        {"2", "11,12"},
        {"1", "12"},
        {"0", ""},
        {"not a number", "3,4,5,6,7,8,9,10,11,12"},
        {"2x", "3,4,5,6,7,8,9,10,11,12"},
        {"99999", "1,2,3,4,5,6,7,8,9,10,11,12"},
    };
    for (const Row& row : rows) {
        Site site;
        for (int k = 1; k <= 13; ++k) {
            Request r = save_request(site, body("doc", "pw", "c" + std::to_string(k)));
            if (row.keep) r.env.push_back(std::string("FSM_KEEP_VERSIONS=") + row.keep);
            ASSERT_EQ(run(r).out, reply(kOk)) << row.keep;
        }
        std::string what = row.keep ? row.keep : "unset";
        EXPECT_EQ(joined(site.versions("doc.fsm")), row.want)
            << what << ": have " << joined(site.versions("doc.fsm")) << ", want " << row.want;
        // Each version is what the save after it replaced, byte for byte.
        for (const std::string& v : site.versions("doc.fsm")) {
            EXPECT_EQ(site.read("doc.fsm.versions/" + v), "pw\nc" + v) << what << ": version " << v;
        }
        EXPECT_EQ(site.read("doc.fsm"), "pw\nc13") << what;
        EXPECT_EQ(site.files(), one("doc.fsm")) << what;
    }
}

// A replace prunes by number what it saw as an unbroken run of numbers, and
// reads the directory again for anything else: a gap, or the copy a killed
// replace left.
TEST(Versions, PruningFindsGapsAndKilledCopies) {
    struct Row {
        std::vector<std::string> before;  // files in doc.fsm.versions
        std::string want;                 // its files after a replace keeping 2
    } rows[] = {
        {{"3", "4", "5"}, "5,6"},
        {{"1", "5"}, "5,6"},
        {{"4", "5", "6.copy"}, "5,6"},
        {{"4", "5", "x"}, "5,6,x"},  // not a version: left alone
    };
    for (const Row& row : rows) {
        Site site;
        site.write("doc.fsm", "pw\nold");
        mkdir((site.docs() + "/doc.fsm.versions").c_str(), 0700);
        for (const std::string& f : row.before)
            site.write("doc.fsm.versions/" + f, "pw\nv");
        Request r = save_request(site, body("doc", "pw", "new"));
        r.env.push_back("FSM_KEEP_VERSIONS=2");
        ASSERT_EQ(run(r).out, reply(kOk));
        std::string have = joined(site.versions("doc.fsm"));
        EXPECT_EQ(have, row.want) << joined(row.before) << ": have " << have << ", want "
                                  << row.want;
    }
}

TEST(Versions, AreModeSixHundredAndNeverLoaded) {
    Site site;
    site.write("doc.fsm", "pw\nold");
    chmod((site.docs() + "/doc.fsm").c_str(), 0640);
    ASSERT_EQ(run(save_request(site, body("doc", "pw", "new"))).out, reply(kOk));
    struct stat doc, version, dir;
    ASSERT_EQ(stat((site.docs() + "/doc.fsm").c_str(), &doc), 0);
    ASSERT_EQ(stat((site.docs() + "/doc.fsm.versions/1").c_str(), &version), 0);
    ASSERT_EQ(stat((site.docs() + "/doc.fsm.versions").c_str(), &dir), 0);
    EXPECT_EQ(doc.st_mode & 07777, 0640u) << "the document keeps its mode";
    EXPECT_EQ(version.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    // No name reaches a version through fsmload.
    for (const char* name :
         {"doc.fsm.versions/1", "doc.fsm.versions", "../fsm/doc.fsm.versions/1"}) {
        EXPECT_EQ(run(load_request(site, body(name, "pw"))).out, reply(kFileFailed)) << name;
    }
    EXPECT_EQ(run(load_request(site, body("doc", "pw"))).out, reply(std::string(kOk) + "new"));
}

// A save that fails or is killed at any point of its body keeps the
// document and every version as they were and leaves no half version.
TEST(Versions, FailedAndKilledSavesKeepEveryVersion) {
    const std::string big(1 << 20, 'n');
    struct Row {
        const char* what;
        Request (*make)(const Site&, const std::string& body);
    } rows[] = {
        {"body ends early", save_cut_short},
        {"disk full", save_on_full_disk},
        {"killed half way", save_killed_half_way},
        {"manager's replace killed half way",
         [](const Site& s, const std::string& b) {
             Request r = manage_request(s, "doc\npw\nreplace\npw\n" + b.substr(7));
             r.kill_after = b.size() / 2;
             return r;
         }},
        {"manager's password change killed half way",
         [](const Site& s, const std::string& b) {
             Request r = manage_request(s, "doc\npw\nreplace\nother\n" + b.substr(7));
             r.kill_after = b.size() / 2;
             return r;
         }},
    };
    for (const Row& row : rows) {
        Site site;
        for (const char* c : {"one", "two", "three"})
            ASSERT_EQ(run(save_request(site, body("doc", "pw", c))).out, reply(kOk));
        run(row.make(site, body("doc", "pw", big)));
        EXPECT_EQ(site.read("doc.fsm"), "pw\nthree") << row.what;
        EXPECT_EQ(joined(site.versions("doc.fsm")), "1,2") << row.what;
        EXPECT_EQ(site.read("doc.fsm.versions/1"), "pw\none") << row.what;
        EXPECT_EQ(site.read("doc.fsm.versions/2"), "pw\ntwo") << row.what;
        EXPECT_EQ(site.files(), one("doc.fsm")) << row.what;
    }
}

// Replaces from many processes at once: every replaced document is a whole
// version, each of them one that was saved.
TEST(Versions, ConcurrentReplacesKeepWholeVersions) {
    Site site;
    ASSERT_EQ(run(save_request(site, body("doc", "pw", std::string(50000, 'S')))).out, reply(kOk));
    std::vector<std::thread> savers;
    std::vector<Result> results(8);
    for (int i = 0; i < 8; ++i) {
        savers.emplace_back([&, i] {
            std::string content(50000, static_cast<char>('a' + i));
            results[i] = i % 2 ? run(save_request(site, body("doc", "pw", content)))
                               : run(manage_request(site, "doc\npw\nreplace\npw\n" + content));
        });
    }
    for (std::thread& t : savers)
        t.join();
    for (const Result& r : results)
        EXPECT_EQ(r.out, reply(kOk));
    std::vector<std::string> versions = site.versions("doc.fsm");
    EXPECT_EQ(joined(versions), "1,2,3,4,5,6,7,8");
    std::string seen;
    for (const std::string& v : versions) {
        std::string stored = site.read("doc.fsm.versions/" + v);
        ASSERT_EQ(stored.size(), 3u + 50000u) << "version " << v;
        EXPECT_EQ(stored.find_first_not_of(stored[3], 3), std::string::npos)
            << "torn version " << v;
        EXPECT_EQ(seen.find(stored[3]), std::string::npos) << "version " << v << " twice";
        seen += stored[3];
    }
}

}  // namespace
}  // namespace fsmtest
