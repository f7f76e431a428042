// SPDX-License-Identifier: ISC
// Documents apart from the site: FSM_DOCUMENTS names the directory each program enters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program.h"

namespace fsmtest {
namespace {

// The site's fsm/ holds doc.fsm "old"; ROOT/apart holds doc.fsm "apart".
// Each program is run from its own place in the site, as the server runs it.
TEST(Documents, ApartWhereFsmDocumentsNamesThem) {
    enum Program { kSave, kLoad, kManage };
    struct Row {
        const char* what;
        Program program;
        std::string documents;  // FSM_DOCUMENTS; "-": unset; "@" stands for ROOT
        std::string want;       // the reply
        std::string in_site;    // doc.fsm in the site's fsm/ afterwards
        std::string apart;      // doc.fsm in ROOT/apart afterwards
    } rows[] = {
        {"save, unset", kSave, "-", reply(kOk), "pw\nnew", "pw\napart"},
        {"save, empty", kSave, "", reply(kOk), "pw\nnew", "pw\napart"},
        {"save, apart", kSave, "@/apart", reply(kOk), "pw\nold", "pw\nnew"},
        {"save, no such directory", kSave, "@/gone", reply(kWriteFailed), "pw\nold", "pw\napart"},
        {"save, a file", kSave, "@/apart/doc.fsm", reply(kWriteFailed), "pw\nold", "pw\napart"},
        {"save, relative", kSave, "apart", reply(kWriteFailed), "pw\nold", "pw\napart"},
        {"load, unset", kLoad, "-", reply(std::string(kOk) + "old"), "pw\nold", "pw\napart"},
        {"load, apart", kLoad, "@/apart", reply(std::string(kOk) + "apart"), "pw\nold",
         "pw\napart"},
        {"load, no such directory", kLoad, "@/gone", reply(kFileFailed), "pw\nold", "pw\napart"},
        {"manage, apart", kManage, "@/apart", reply(kOk), "pw\nold", "<absent>"},
        {"manage, no such directory", kManage, "@/gone", reply(kWriteFailed), "pw\nold",
         "pw\napart"},
    };
    for (const Row& row : rows) {
        Site site;
        site.write("doc.fsm", "pw\nold");
        std::string apart = site.root() + "/apart";
        ASSERT_EQ(mkdir(apart.c_str(), 0700), 0);
        site.write("../apart/doc.fsm", "pw\napart");
        Request r = row.program == kSave   ? save_request(site, body("doc", "pw", "new"))
                    : row.program == kLoad ? load_request(site, body("doc", "pw"))
                                           : manage_request(site, body("doc", "pw", "delete\n"));
        if (row.documents != "-") {
            std::string value = row.documents;
            if (value[0] == '@') value = site.root() + value.substr(1);
            r.env.push_back("FSM_DOCUMENTS=" + value);
        }
        Result result = run(r);
        EXPECT_TRUE(result.out == row.want)
            << row.what << ": have " << show(result.out) << ", want " << show(row.want);
        EXPECT_EQ(site.read("doc.fsm"), row.in_site) << row.what;
        EXPECT_EQ(site.read("../apart/doc.fsm"), row.apart) << row.what;
    }
}

}  // namespace
}  // namespace fsmtest
