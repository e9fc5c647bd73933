#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

TEST(Smoke, SignsAndVerifiesThePlainLayoutInBothEngines) {
    ScratchDir dir;
    writeFile(dir.file("img"), std::string("abc"));
    LogCapture log;
    DigitalSign engine;
    ASSERT_EQ(RC_OK, engine.sign(dir.file("img"), dir.file("pkg"), fixture("rsa2048.key"), SIGN_TYPE_1));
    EXPECT_EQ(283u, readFile(dir.file("pkg")).size());
    EXPECT_EQ(RC_OK, engine.verify(dir.file("pkg"), fixture("rsa2048.pub"), dir.file("out")));
    EXPECT_EQ(RC_OK, verifyUsbDeploy(dir.file("pkg"), dir.file("out2"), fixture("rsa2048.pub")));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tessel, Buffer::isAvailable, tmpFile_: 1, buf_: 1\n", log.lines()[0]);
}
