// `cmake --install` into a fresh prefix: the three programs in one bin/, and the
// desktop's entry for .qrl files and quorlin:// URLs naming the installed window.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/test_files.h"


TEST(Install, PutsTheProgramsAndTheDesktopEntryUnderThePrefix) {
    char templ[] = "/tmp/qrl-install-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    std::string prefix = std::string(templ) + "/with space";
    std::string command = std::string("cmake --install '") + QRL_BUILD_DIR + "' --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    for (const char *program : {"quorlin", "qrl", "qrl-extension"}) {
        EXPECT_EQ(access((prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
    }
    std::string desktop = test_read_file(prefix + "/share/applications/quorlin.desktop");
    EXPECT_NE(desktop.find("Exec=\"" + prefix + "/bin/quorlin\" %U\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/quorlin;application/x-quorlin-recording;"), std::string::npos);
    std::string unit = test_read_file(prefix + "/lib/systemd/system/qrl-extension.service");
    EXPECT_NE(unit.find("ExecStart=\"" + prefix + "/bin/qrl-extension\" --system\n"), std::string::npos) << unit;
    std::string mime = test_read_file(prefix + "/share/mime/packages/quorlin.xml");
    EXPECT_NE(mime.find("<glob pattern=\"*.qrl\"/>"), std::string::npos) << mime;
    EXPECT_EQ(system((std::string("rm -rf '") + templ + "'").c_str()), 0);
}
