/*
 * Tests SystemInfoManager against files in a temporary directory. The device id is checked to be
 * an HMAC-SHA256 of the application id, keyed by the machine id. Without a machine id, the random
 * id is checked for length, reuse, owner-only permissions and replacement when damaged. The device
 * description is checked against a table of product-name file contents, and the OS version against
 * the User-Agent.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/SystemInfoManager.h"
#include "http/BVHTTPRequestSerializer.h"

namespace {

// ASSERT_TRUE inside a void helper returns only from the helper, though the failure still marks
// the calling test as failed.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(SystemInfoManager, DeviceIdIsAKeyedHashOfTheMachineId) {
    QTemporaryDir dir;
    write(dir.filePath("machine-id"), "0123456789abcdef0123456789abcdef\n");
    const SystemInfoManager system(dir.filePath("machine-id"), dir.filePath("none"),
                                   dir.filePath("device-id"));
    unsigned char digest[32];
    unsigned int length = 0;
    // The key is the machine-id file without its trailing newline, so the manager must strip it
    // before keying.
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(SystemInfoManager::ApplicationId.constData()),
         size_t(SystemInfoManager::ApplicationId.size()), digest, &length);
    // 32 digest bytes become 64 lowercase hex characters.
    const QString expected = QByteArray(reinterpret_cast<const char*>(digest), 32).toHex();
    EXPECT_EQ(system.getDeviceUniqueId(), expected);
    EXPECT_FALSE(system.getDeviceUniqueId()->contains("0123456789abcdef"));
    // A readable machine id means no device-id file is written.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("device-id")));
}

TEST(SystemInfoManager, WithoutAMachineIdARandomIdIsKept) {
    QTemporaryDir dir;
    write(dir.filePath("empty-machine-id"), "");
    const SystemInfoManager system(dir.filePath("empty-machine-id"), dir.filePath("none"),
                                   dir.filePath("device-id"));
    const auto first = system.getDeviceUniqueId();
    ASSERT_TRUE(first);
    // 64 is the hex length of a 32-byte value, matching the keyed-hash case.
    EXPECT_EQ(first->size(), 64);
    EXPECT_EQ(system.getDeviceUniqueId(), first);
    const auto mode = QFileInfo(dir.filePath("device-id")).permissions();
    // Masking out every group and other bit must leave nothing, so only the owner can read or
    // write the kept id.
    EXPECT_EQ(mode & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                      QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_TRUE(mode & QFileDevice::ReadOwner);
    // A damaged kept id is replaced by a fresh one.
    write(dir.filePath("device-id"), "short");
    // The same object sees the overwritten file, so the kept id is read again on each call.
    const auto replaced = system.getDeviceUniqueId();
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(replaced->size(), 64);
}

TEST(SystemInfoManager, DeviceDescriptionTable) {
    QTemporaryDir dir;
    struct Case {
        const char* content;  // nullptr: no file
        const char* expected;
    };
    // An empty, whitespace-only or absent product file all give the fallback text, while a real
    // name gets the "Mac " prefix.
    const Case cases[] = {{"OptiPlex 7090\n", "Mac OptiPlex 7090"},
                          {"", "Just an Apple Computer"},
                          {"  \n", "Just an Apple Computer"},
                          {nullptr, "Just an Apple Computer"}};
    int index = 0;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString("product%1").arg(index++));
        if (c.content) write(path, c.content);
        // The "none" machine-id path is never written, so no machine id exists here.
        const SystemInfoManager system(dir.filePath("none"), path, dir.filePath("id"));
        EXPECT_EQ(system.getDeviceDesc(), QString::fromUtf8(c.expected));
    }
    EXPECT_FALSE(SystemInfoManager().getOsVersion().isEmpty());
    // The device fields and the User-Agent name the same OS version.
    EXPECT_TRUE(BVHTTPRequestSerializer::defaultUserAgent().endsWith(
        QStringLiteral(" (Mac OS X %1)")
            .arg(BVHTTPRequestSerializer::userAgentAscii(SystemInfoManager().getOsVersion()))))
        << BVHTTPRequestSerializer::defaultUserAgent().toStdString();
    EXPECT_EQ(SystemInfoManager::OsType, "Mac");
}

}  // namespace
