/*
 * Tests FileManager's library storage on real files below a per-test root from LibraryTest. It
 * covers writing and reading with the "AES" and "NONE" cipher types and the path rules that keep
 * every write, read, listing and deletion inside that root. It checks owner-only modes and
 * whole-file replacement that leaves nothing beside the target. A failed write, whether from a
 * really full tmpfs or from write, sync and close calls injected through OutputStream, must keep
 * the old file and log the system error. It also covers bundled resources, slice-by-slice
 * enciphering, SiteRecords lookups with the demo fallback, and planted symbolic links that must
 * not be followed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/mount.h>
#include <unistd.h>

#include "app/FileManager.h"
#include "app/LibraryWriter.h"
#include "app/SiteRecords.h"
#include "platform/OutputStream.h"
#include "tests/app/LibraryFixture.h"

namespace {

// The exact mode expected for written files (kOwnerRW) and for every created folder (kOwnerRWX).
constexpr QFileDevice::Permissions kOwnerRW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerRWX = kOwnerRW | QFileDevice::ExeOwner;

QFileDevice::Permissions unixMode(const QString& path) {
    // Qt mirrors the owner bits into the "user" bits; compare the owner/group/other bits only.
    return QFileInfo(path).permissions() &
           (kOwnerRWX | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// A file that cannot be opened reads as "<missing>", so a missing file never compares equal to
// empty or expected content.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class FileManagerTest : public LibraryTest {};

TEST_F(FileManagerTest, CipherTypeTableForWritesAndReads) {
    const FileManager files;
    const QByteArray json = R"({"a":"b","n":1})";
    const QString dir = "PravikPlayer/S1";
    struct Case {
        std::optional<QString> writeType;
        bool written;
        std::optional<QString> readType;
        bool readable;
    };
    // Only the exact names "AES" and "NONE" write anything. Lowercase, empty or absent types write
    // nothing and create no file.
    const Case cases[] = {
        {QString("AES"), true, QString("AES"), true},
        {QString("AES"), true, QString("NONE"), false},  // container bytes are no JSON
        {QString("NONE"), true, QString("NONE"), true},
        {QString("NONE"), true, QString("AES"), false},
        {QString("aes"), false, {}, false},
        {QString(""), false, {}, false},
        {std::nullopt, false, {}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const QString name = QStringLiteral("f%1.json").arg(index++);
        SCOPED_TRACE(name.toStdString() + " " + c.writeType.value_or("(none)").toStdString());
        EXPECT_EQ(files.saveDataToLibraryUsing(json, dir, name, c.writeType), c.written);
        const QString path = rootPath() + "/S1/" + name;
        EXPECT_EQ(QFileInfo::exists(path), c.written);
        if (!c.written) continue;
        // NONE stores the bytes as given, while AES stores a container that differs from the JSON.
        if (c.writeType == QString("NONE")) {
            EXPECT_EQ(fileBytes(path), json);
        } else {
            EXPECT_NE(fileBytes(path), json);
        }
        const QVariant read = files.getJsonDictFromLibrary(dir, name, c.readType);
        EXPECT_EQ(read.isValid(), c.readable);
        if (c.readable) {
            EXPECT_EQ(read.toMap().value("a").toString(), "b");
        }
        // A type the table does not know reads nothing, whatever the file holds.
        EXPECT_FALSE(files.getJsonFromLibrary(dir, name, QString("None")).isValid());
        // With no type at all, a read gives nothing as well.
        EXPECT_FALSE(files.getJsonFromLibrary(dir, name, std::nullopt).isValid());
    }
}

// The unknown type is refused before the existing file is touched, so its earlier content stays.
TEST_F(FileManagerTest, AnUnknownTypeKeepsTheOldContent) {
    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray("[1]"), "PravikPlayer/S", "x.json",
                                             QString("NONE")));
    EXPECT_FALSE(files.saveDataToLibraryUsing(QByteArray("[2]"), "PravikPlayer/S", "x.json",
                                              QString("BLOWFISH")));
    EXPECT_EQ(fileBytes(rootPath() + "/S/x.json"), "[1]");
}

// A 100000-byte file replaced by five bytes must hold only those five, with no tail left from the
// longer one.
TEST_F(FileManagerTest, WritesAreOwnerOnlyAndReplaceWhole) {
    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray(100000, 'x'), "PravikPlayer/S/C",
                                             "big.json", QString("NONE")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray("short"), "PravikPlayer/S/C", "big.json",
                                             QString("NONE")));
    EXPECT_EQ(fileBytes(rootPath() + "/S/C/big.json"), "short");
    EXPECT_EQ(unixMode(rootPath() + "/S/C/big.json"), kOwnerRW);
    // Every folder created along the way, the root included, gets owner-only rwx.
    for (const QString& folder : {rootPath(), rootPath() + "/S", rootPath() + "/S/C"})
        EXPECT_EQ(unixMode(folder), kOwnerRWX) << folder.toStdString();
    // No temporary file is left beside the target.
    EXPECT_EQ(QDir(rootPath() + "/S/C").entryList(QDir::Files), QStringList{"big.json"});
}

// The victim sits beside the library root, under the data path, where a path that escaped the root
// would land.
TEST_F(FileManagerTest, NothingLeavesTheLibraryRoot) {
    const FileManager files;
    QDir().mkpath(dataPath() + "/victim");
    QFile victim(dataPath() + "/victim/keep.txt");
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();

    // Refused folders include parent references, folders outside the root, an absolute path, a
    // trailing "..", an empty segment, a trailing slash, empty text, a backslash, and tab or
    // newline characters.
    const QStringList refusedFolders = {
        "PravikPlayer/../victim", "victim",           "/tmp", "PravikPlayer/S/..",
        "PravikPlayer//S",        "PravikPlayer/",    "",     "PravikPlayer/a\\b",
        "PravikPlayer/S\t1",      "PravikPlayer/S\n1"};
    for (const QString& folder : refusedFolders) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_FALSE(
            files.saveDataToLibraryUsing(QByteArray("x"), folder, "keep.txt", QString("NONE")));
        // Creating a folder below a refused folder is refused too.
        EXPECT_FALSE(files.createLibraryPath(folder + "/new"));
    }
    for (const QString& name :
         {QString(".."), QString("../keep.txt"), QString("a/b"), QString(), QString("x\ty.json")})
        EXPECT_FALSE(
            files.saveDataToLibraryUsing(QByteArray("x"), "PravikPlayer", name, QString("NONE")));
    // The root itself, its parent and any path through ".." can never be deleted.
    for (const QString& path :
         {QString("PravikPlayer/../victim"), QString("victim"), QString("PravikPlayer"),
          QString("PravikPlayer/.."), QString("../data/victim")})
        EXPECT_FALSE(files.deleteFolderAtPath(path)) << path.toStdString();
    EXPECT_EQ(fileBytes(dataPath() + "/victim/keep.txt"), "keep");
    // Nothing was made under a name with a control character.
    EXPECT_EQ(QDir(rootPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});

    // The root itself may be created, and listed.
    EXPECT_TRUE(files.createLibraryPath("PravikPlayer"));
    EXPECT_EQ(unixMode(rootPath()), kOwnerRWX);
}

TEST_F(FileManagerTest, ListsFoldersOnlyAndRemovesWholeTrees) {
    const FileManager files;
    ASSERT_TRUE(
        files.saveDataToLibraryUsing(QByteArray("1"), "PravikPlayer/S", "a.json", QString("NONE")));
    ASSERT_TRUE(
        files.saveDataToLibraryUsing(QByteArray("2"), "PravikPlayer/S", "b.json", QString("NONE")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray("3"), "PravikPlayer/S/C", "c.json",
                                             QString("NONE")));
    // Only folders are listed: C, not a.json or b.json. A missing folder gives an empty list.
    EXPECT_EQ(files.lsWithPath("PravikPlayer/S"), QStringList{"C"});
    EXPECT_TRUE(files.lsWithPath("PravikPlayer/absent").isEmpty());
    EXPECT_TRUE(files.checkLibraryPath("PravikPlayer/S/C/c.json"));
    // A path with "..", is refused even when it would resolve back inside the root.
    EXPECT_FALSE(files.checkLibraryPath("PravikPlayer/S/../S/a.json"));

    EXPECT_TRUE(files.deleteFolderAtPath("PravikPlayer/S/C"));
    EXPECT_FALSE(QFileInfo::exists(rootPath() + "/S/C"));
    EXPECT_TRUE(QFileInfo::exists(rootPath() + "/S/a.json"));
    EXPECT_TRUE(files.deleteFolderAtPath("PravikPlayer/S/a.json"));  // a single file too
    // Deleting a path that does not exist counts as success.
    EXPECT_TRUE(files.deleteFolderAtPath("PravikPlayer/S/absent"));
}

// Each of these reads gives an invalid QVariant: JSON that does not parse, a bare string fragment,
// 200 bytes that do not decipher, and an absent file.
TEST_F(FileManagerTest, UnparseableOrUndecipherableFilesReadAsNothing) {
    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray("{not json"), "PravikPlayer/S", "bad.json",
                                             QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray("\"fragment\""), "PravikPlayer/S",
                                             "frag.json", QString("AES")));
    QFile damaged(rootPath() + "/S/dmg.json");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(200, '\x03'));
    damaged.close();
    LogCapture log;
    for (const char* name : {"bad.json", "frag.json", "dmg.json", "absent.json"})
        EXPECT_FALSE(files.getJsonFromLibrary("PravikPlayer/S", name, QString("AES")).isValid())
            << name;
    EXPECT_TRUE(log.joined().contains("JSONObjectWithData for array error: "));
}

TEST_F(FileManagerTest, BundleResourcesDecipherWithTheDefaultPassword) {
    const FileManager files;
    struct Case {
        const char* name;
        bool isArray;
    };
    for (const Case& c : {Case{"site", false}, Case{"1/course1", false}, Case{"2/course2", false},
                          Case{"1/lecture1", true}, Case{"2/lecture2", true}}) {
        // pathForResource finds a file in the bundle by name and extension, and gives nothing for
        // an unknown name.
        const auto path = FileManager::pathForResource(c.name, "json");
        ASSERT_TRUE(path) << c.name;
        // Enciphered at build time: the raw bytes are no JSON.
        EXPECT_TRUE(QJsonDocument::fromJson(*files.readDataFromFileAtURL(*path)).isNull());
        // With no directory, getJsonFromLibrary reads the given path. Lecture files must come back
        // as lists and the others as maps.
        const QVariant value = files.getJsonFromLibrary(std::nullopt, *path, QString("AES"));
        EXPECT_EQ(value.typeId(), c.isArray ? QMetaType::QVariantList : QMetaType::QVariantMap)
            << c.name;
    }
    EXPECT_FALSE(FileManager::pathForResource("absent", "json"));
}

// A library on a small file system of its own (tmpfs, mounted for the test; skipped where
// mounting is not permitted), filled to the last byte: the disk is really full.
class FullDiskTest : public LibraryTest {
protected:
    // Mounting needs privileges, so the test is skipped where mount fails. errno is saved first
    // because the streaming that follows may change it.
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(dataPath()));
        if (::mount("tmpfs", QFile::encodeName(dataPath()).constData(), "tmpfs",
                    MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=256k,mode=0700") != 0) {
            const int code = errno;
            GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(code);
        }
        mounted_ = true;
    }
    void TearDown() override {
        // MNT_DETACH detaches the mount even if something still holds a file open on it, so
        // TearDown cannot leave it mounted.
        if (mounted_) ::umount2(QFile::encodeName(dataPath()).constData(), MNT_DETACH);
        LibraryTest::TearDown();
    }
    // Fills the file system with one file until no byte more fits.
    void fill() {
        QFile filler(dataPath() + "/filler");
        // The file is unbuffered, so each write reaches the file system and fails as soon as it is
        // full. Whole blocks go first, then single bytes fill the last part-block.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        while (filler.write("f", 1) == 1) {
        }
    }
    void makeRoom() { ASSERT_TRUE(QFile::remove(dataPath() + "/filler")); }

    bool mounted_ = false;
};

TEST_F(FullDiskTest, AFullDiskNeverReplacesALibraryFile) {
    const FileManager files;
    const QByteArray valid = R"({"resultCode":"101","secretKey":"site"})";
    ASSERT_TRUE(files.saveDataToLibraryUsing(valid, "PravikPlayer/S1", "S1.json", QString("AES")));
    const QByteArray stored = fileBytes(rootPath() + "/S1/S1.json");
    fill();

    // A record small enough to sit in a write buffer until the end, and one larger than any.
    const QByteArray small = R"({"resultCode":"101","secretKey":"newer"})";
    // The 20000-byte padding makes a record larger than any write buffer, so the failure shows
    // during writing rather than only at the end.
    const QByteArray newer = "{\"resultCode\":\"101\",\"pad\":\"" + QByteArray(20000, 'x') + "\"}";
    for (const QByteArray& record : {small, newer}) {
        SCOPED_TRACE(record.size());
        LogCapture log;
        EXPECT_FALSE(
            files.saveDataToLibraryUsing(record, "PravikPlayer/S1", "S1.json", QString("AES")));
        // The log line must name the target path and the system text for ENOSPC.
        EXPECT_TRUE(log.joined().contains("could not write " + rootPath() + "/S1/S1.json"))
            << log.joined().toStdString();
        EXPECT_TRUE(log.joined().contains(QString::fromLocal8Bit(std::strerror(ENOSPC))));
        EXPECT_EQ(fileBytes(rootPath() + "/S1/S1.json"), stored);
    }
    // The program's own path for answers: enciphered on a worker, written in order.
    std::atomic<int> outcome{-1};
    // save reports only that the write was queued; the callback later reports whether it was
    // written, and -1 means it has not reported yet.
    ASSERT_TRUE(LibraryWriter::save(newer, "PravikPlayer/S1", "S1.json", QString("AES"),
                                    [&outcome](bool written) { outcome = written ? 1 : 0; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome != -1; }, 20000));
    EXPECT_EQ(outcome, 0);

    EXPECT_EQ(fileBytes(rootPath() + "/S1/S1.json"), stored);
    EXPECT_EQ(files.getJsonDictFromLibrary("PravikPlayer/S1", "S1.json", QString("AES")).toMap(),
              QJsonDocument::fromJson(valid).toVariant().toMap());
    // Hidden entries are listed too, so a leftover temporary file would show.
    EXPECT_EQ(QDir(rootPath() + "/S1").entryList(QDir::Files | QDir::Hidden),
              QStringList{"S1.json"});

    // Once the filler is removed, the same large record writes and reads back in full.
    makeRoom();
    ASSERT_TRUE(files.saveDataToLibraryUsing(newer, "PravikPlayer/S1", "S1.json", QString("AES")));
    EXPECT_EQ(files.getJsonDictFromLibrary("PravikPlayer/S1", "S1.json", QString("AES"))
                  .toMap()
                  .value("pad")
                  .toString()
                  .size(),
              20000);
}

// The steps a full disk cannot show on every file system (a sync or a close that fails), and a
// disk that fills in the middle of a long file, with the failure injected under the file stream;
// for plain files and for enciphered ones, which are enciphered slice by slice into the file.
TEST_F(FileManagerTest, AWriteThatFailsInAnyStepKeepsTheOldFileAndSaysWhy) {
    const FileManager files;
    struct Case {
        const char* name;
        // calls holds, in order, the write, sync and close replacements; an empty slot keeps the
        // real call.
        OutputStream::FileCalls calls;
        int code;
        QByteArray record = R"({"v":2})";
    };
    // fails builds a one-argument call that sets errno to code and returns -1; it is used for the
    // sync step.
    const auto fails = [](int code) {
        return [code](int) {
            errno = code;
            return -1;
        };
    };
    // Takes the first 100,000 bytes of the file, then finds the disk full.
    const auto fillsAfter = [](size_t room) {
        auto left = std::make_shared<size_t>(room);
        return [left](int fd, const void* data, size_t length) -> ssize_t {
            if (*left == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t written = ::write(fd, data, std::min(length, *left));
            if (written > 0) *left -= size_t(written);
            return written;
        };
    };
    // 300000 bytes of padding make the record exceed the 100000 bytes of room.
    const QByteArray longRecord = "{\"v\":\"" + QByteArray(300000, 'x') + "\"}";
    for (const QString& type : {QString("NONE"), QString("AES")}) {
        const Case cases[] = {
            {"write",
             {[](int, const void*, size_t) -> ssize_t {
                  errno = ENOSPC;
                  return -1;
              },
              {},
              {}},
             ENOSPC},
            {"sync", {{}, fails(EIO), {}}, EIO},
            {"close",
             {{},
              {},
              [](int fd) {
                  ::close(fd);
                  errno = EDQUOT;
                  return -1;
              }},
             EDQUOT},
            {"write after the first 100,000 bytes of a long record",
             {fillsAfter(100000), {}, {}},
             ENOSPC,
             longRecord},
        };
        // For each type the old file is written fresh with v = 1, and its stored bytes are kept to
        // compare after each failed write.
        ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray(R"({"v":1})"), "PravikPlayer/S",
                                                 "r.json", type));
        const QByteArray stored = fileBytes(rootPath() + "/S/r.json");
        for (const Case& c : cases) {
            SCOPED_TRACE(type.toStdString() + " " + c.name);
            LogCapture log;
            OutputStream::setFileCallsForTesting(c.calls);
            const bool written =
                files.saveDataToLibraryUsing(c.record, "PravikPlayer/S", "r.json", type);
            // The injected calls are removed right after the save, so later writes in this loop
            // and in other tests use the real calls.
            OutputStream::resetFileCallsForTesting();
            EXPECT_FALSE(written);
            EXPECT_EQ(fileBytes(rootPath() + "/S/r.json"), stored);
            // The old record must still decipher and parse with v = 1, not merely keep the same
            // bytes.
            EXPECT_EQ(
                files.getJsonDictFromLibrary("PravikPlayer/S", "r.json", type).toMap().value("v"),
                1);
            EXPECT_EQ(QDir(rootPath() + "/S").entryList(QDir::Files | QDir::Hidden),
                      QStringList{"r.json"});
            // The log must carry the system error text for the code that was injected.
            EXPECT_TRUE(log.joined().contains(QString::fromLocal8Bit(std::strerror(c.code))))
                << log.joined().toStdString();
        }
    }
}

// Enciphered files are written slice by slice: each decipher whole whatever their size, around
// the slice (64 KiB) too, whether the cipher is made at the write or ahead of it.
TEST_F(FileManagerTest, EncipheredFilesDecipherWholeAtEverySize) {
    const FileManager files;
    const qsizetype slice = 64 * 1024;
    // Sizes sit on both sides of the 64 KiB slice and at several multiples of it, including empty
    // data.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), slice - 1, slice, slice + 1,
                                 3 * slice + 5, 20 * slice + 17}) {
        SCOPED_TRACE(size);
        QByteArray data(size, Qt::Uninitialized);
        // The byte pattern shifts every 251 bytes, so a slice that was lost, repeated or swapped
        // would change the result.
        for (qsizetype i = 0; i < size; ++i) data[i] = char((i * 7 + i / 251) & 0xff);
        ASSERT_TRUE(files.saveDataToLibraryUsing(data, "PravikPlayer/S", "a.bin", QString("AES")));
        // a.bin is enciphered at the write, while b.bin uses a cipher made ahead through
        // libraryEncryptor.
        ASSERT_TRUE(files.saveDataToLibraryEnciphered(data, FileManager::libraryEncryptor(),
                                                      "PravikPlayer/S", "b.bin"));
        for (const char* name : {"/S/a.bin", "/S/b.bin"}) {
            const QByteArray sealed = fileBytes(rootPath() + name);
            EXPECT_NE(sealed, data) << name;
            EXPECT_EQ(FileManager::decodeForType(sealed, QString("AES")), data) << name;
        }
    }
    // A cipher that could not be made writes nothing and keeps the old file.
    LogCapture log;
    // A null cipher is refused with a log line naming the file.
    EXPECT_FALSE(files.saveDataToLibraryEnciphered("x", nullptr, "PravikPlayer/S", "a.bin"));
    EXPECT_TRUE(log.joined().contains("could not encipher a.bin"));
    // a.bin still holds the last size written in the loop, 20 * 64 KiB + 17 bytes.
    EXPECT_EQ(
        FileManager::decodeForType(fileBytes(rootPath() + "/S/a.bin"), QString("AES"))->size(),
        20 * slice + 17);
}

class SiteRecordTest : public LibraryTest {};

TEST_F(SiteRecordTest, RecordsAndTheDemoFallback) {
    const SiteRecords sites;
    // With no stored records, a normal site has neither security info nor site info.
    EXPECT_FALSE(sites.getSiteSecuInfoWithSiteId("S1").isValid());
    EXPECT_FALSE(sites.getSiteInfo("S1").isValid());  // only the demo site falls back
    const QVariantMap demo = sites.getSiteInfo("QXDE").toMap();
    EXPECT_EQ(demo.value("siteId").toString(), "QXDE");
    EXPECT_FALSE(sites.getSiteSecuInfoWithSiteId("QXDE").isValid());
    // With no stored sites, the local list holds only the demo site.
    EXPECT_EQ(sites.getLocalSite(), QVariantList{demo});

    ASSERT_TRUE(sites.saveSiteSecuInfo(R"({"encryptMethod":"NONE"})", "S1"));
    EXPECT_EQ(sites.getSiteSecuInfoWithSiteId("S1").toMap().value("encryptMethod"), "NONE");
    // A site id containing ".." is refused for saving and reading alike.
    EXPECT_FALSE(sites.saveSiteSecuInfo("{}", "../S1"));
    EXPECT_FALSE(sites.getSiteInfo("..").isValid());

    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"siteId":"S1","enableOffline":"true"})",
                                             "PravikPlayer/S1", "S1.json", QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"siteId":"json1"})", "PravikPlayer/json1",
                                             "json1.json", QString("AES")));
    const QVariantList local = sites.getLocalSite();
    ASSERT_EQ(local.size(), 1);  // the folder named with "json" is skipped, the demo is not added
    EXPECT_EQ(local[0].toMap().value("siteId").toString(), "S1");
}

TEST_F(SiteRecordTest, EnableOfflineOnlyForTheExactString) {
    const SiteRecords sites;
    const FileManager files;
    struct Case {
        const char* json;
        bool expected;
    };
    // Only the exact string "true" enables offline use. Other spellings, the JSON boolean true and
    // a missing key all give false.
    const Case cases[] = {{R"({"enableOffline":"true"})", true},
                          {R"({"enableOffline":"TRUE"})", false},
                          {R"({"enableOffline":"yes"})", false},
                          {R"({"enableOffline":true})", false},
                          {R"({})", false}};
    for (const Case& c : cases) {
        // Each case overwrites the same record before enableOffline reads it.
        ASSERT_TRUE(files.saveDataToLibraryUsing(QByteArray(c.json), "PravikPlayer/S", "S.json",
                                                 QString("AES")));
        EXPECT_EQ(sites.enableOffline("S"), c.expected) << c.json;
    }
}

}  // namespace

// A symbolic link planted in the library (as the site folder, a course folder or a record
// file) is refused with a log line: nothing is written, read or removed through it.
TEST_F(FileManagerTest, PlantedLinksAreNeverFollowed) {
    const FileManager files;
    // The victims live in a temporary folder outside the library, which is removed when the test
    // ends.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString victimFolder = outside.path() + "/folder";
    const QString victimFile = outside.path() + "/file.json";
    struct Case {
        const char* name;
        QString link;    // the planted link, below the library root
        QString target;  // where it points
        QString directory, fileName;
    } cases[] = {
        {"site folder", rootPath() + "/S1", victimFolder, "PravikPlayer/S1", "siteInfo.json"},
        {"course folder", rootPath() + "/S2/C1", victimFolder, "PravikPlayer/S2/C1",
         "lecture.json"},
        {"record file", rootPath() + "/S3/siteInfo.json", victimFile, "PravikPlayer/S3",
         "siteInfo.json"},
    };
    // Each case recreates the victims, plants its link, and removes the link at the end, so cases
    // do not see one another's links.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(victimFolder));
        {
            QFile victim(victimFile);
            ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
            victim.write(R"({"victim":true})");
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(c.link).path()));
        ASSERT_TRUE(QFile::link(c.target, c.link));
        LogCapture log;

        EXPECT_FALSE(files.saveDataToLibraryUsing(QByteArray(R"({"a":1})"), c.directory, c.fileName,
                                                  QString("NONE")));
        EXPECT_FALSE(files.getJsonFromLibrary(c.directory, c.fileName, QString("NONE")).isValid());
        // A folder below a linked folder is not created (through the link) either.
        EXPECT_EQ(files.createLibraryPath(c.directory + "/sub"), c.target != victimFolder);

        EXPECT_EQ(QDir(victimFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList());
        EXPECT_EQ(fileBytes(victimFile), R"({"victim":true})");
        // Each refusal is logged with the words "symbolic link", and the link itself stays in
        // place.
        EXPECT_TRUE(log.joined().contains("symbolic link")) << log.joined().toStdString();
        EXPECT_TRUE(QFileInfo(c.link).isSymLink());
        QFile::remove(c.link);
    }
}

// Deleting a course whose folder is a planted link removes the link, never what it points at.
TEST_F(FileManagerTest, DeletingAPlantedLinkRemovesOnlyTheLink) {
    const FileManager files;
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    QFile victim(outside.path() + "/keep.txt");
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.close();
    ASSERT_TRUE(QDir().mkpath(rootPath() + "/S1"));
    // One link stands in for a course folder and one for a whole site folder; both point at the
    // outside folder.
    ASSERT_TRUE(QFile::link(outside.path(), rootPath() + "/S1/C1"));
    ASSERT_TRUE(QFile::link(outside.path(), rootPath() + "/S2"));

    // Deleting the linked course succeeds and removes only the link.
    EXPECT_TRUE(files.deleteFolderAtPath("PravikPlayer/S1/C1"));
    EXPECT_FALSE(QFileInfo(rootPath() + "/S1/C1").isSymLink());
    // A course below a linked site folder is not reached at all.
    EXPECT_FALSE(files.deleteFolderAtPath("PravikPlayer/S2/keep.txt"));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/keep.txt"));
}
