// `cmake --install` into a fresh prefix: the three programs in one bin/, the
// desktop's entry for .qrl files and quorlin:// URLs naming the installed window, and
// the icon it names.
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
    EXPECT_NE(desktop.find("\nIcon=quorlin\n"), std::string::npos) << desktop;
    // The icon theme finds Icon=quorlin as a scalable application icon; it must stand alone.
    std::string icon = test_read_file(prefix + "/share/icons/hicolor/scalable/apps/quorlin.svg");
    EXPECT_TRUE(icon.rfind("<svg", 0) == 0 || icon.rfind("<?xml", 0) == 0) << icon.substr(0, 80);
    EXPECT_NE(icon.find("viewBox=\""), std::string::npos);
    EXPECT_NE(icon.find("</svg>"), std::string::npos);
    EXPECT_EQ(icon.find("<script"), std::string::npos);
    EXPECT_EQ(icon.find("href"), std::string::npos);
    std::string unit = test_read_file(prefix + "/lib/systemd/system/qrl-extension.service");
    EXPECT_NE(unit.find("ExecStart=\"" + prefix + "/bin/qrl-extension\" --system\n"), std::string::npos) << unit;
    std::string mime = test_read_file(prefix + "/share/mime/packages/quorlin.xml");
    EXPECT_NE(mime.find("<glob pattern=\"*.qrl\"/>"), std::string::npos) << mime;
    EXPECT_EQ(system((std::string("rm -rf '") + templ + "'").c_str()), 0);
}
