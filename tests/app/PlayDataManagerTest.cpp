#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "app/ArrayExtension.h"
#include "app/LectureList.h"
#include "app/PlayDataManager.h"

namespace {

constexpr quint64 NF = PlayDataManager::NotFound;

TEST(ArrayExtension, IndexTable) {
    EXPECT_EQ(NF, 9223372036854775807ULL);
    struct Case {
        qsizetype count;
        quint64 index, next, prev;
    };
    const Case cases[] = {
        {3, 0, 1, 2},    {3, 1, 2, 0},   {3, 2, 0, 1}, {3, 7, 0, 6},  // wrap; beyond the end
        {1, 0, 0, 0},                                                 // a list of one
        {0, 0, NF, NF},  {0, 5, NF, NF},                              // empty list
        {3, NF, NF, NF},                                              // no current index
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArrayExtension::nextIndex(c.count, c.index), c.next) << c.count << " " << c.index;
        EXPECT_EQ(ArrayExtension::prevIndex(c.count, c.index), c.prev) << c.count << " " << c.index;
    }
}

TEST(ArrayExtension, ShuffleKeepsElementsAndReachesEveryOrder) {
    EXPECT_TRUE(ArrayExtension::makeShuffle(QStringList{}).isEmpty());
    EXPECT_EQ(ArrayExtension::makeShuffle(QStringList{"a"}), QStringList{"a"});
    QSet<QString> orders;
    for (int i = 0; i < 600; ++i) {
        const QStringList shuffled = ArrayExtension::makeShuffle(QStringList{"a", "b", "c"});
        QStringList sorted = shuffled;
        sorted.sort();
        ASSERT_EQ(sorted, (QStringList{"a", "b", "c"}));
        orders.insert(shuffled.join(QString()));
    }
    EXPECT_EQ(orders.size(), 6);  // all 3! orders occur (a miss has probability ~6*(5/6)^600)
}

// The two ways a play list is set up: two lists of text, or a lecture list read from an
// answer (the program's way), whose URL and title are read by index.
enum class Form { Text, Lectures };
constexpr Form kForms[] = {Form::Text, Form::Lectures};

const char* nameOf(Form form) {
    return form == Form::Text ? "lists of text" : "a lecture list";
}

std::shared_ptr<const LectureList> lectureList(const QStringList& urls, const QStringList& names) {
    QJsonArray records;
    for (qsizetype i = 0; i < urls.size(); ++i)
        records.append(QJsonObject{{"lectureId", QString::number(i)},
                                   {"streamUrl", urls.at(i)},
                                   {"lectureName", names.at(i)}});
    return LectureList::read(QJsonDocument(records).toJson(), QString());
}

PlayDataManager playList(Form form, const QStringList& urls, const QStringList& names) {
    PlayDataManager list;
    if (form == Form::Text)
        list.setupWithUrlList(urls, names);
    else
        list.setupWithUrlList(lectureList(urls, names));
    return list;
}

PlayDataManager threeLectures(Form form = Form::Text) {
    return playList(form, {"http://h/1.mp4", "http://h/2.mp4", "http://h/3.mp4"},
                    {"One", "Two", "Three"});
}

TEST(PlayDataManager, StartsEmptyWithNoCurrentLecture) {
    PlayDataManager list;
    EXPECT_EQ(list.currentIndex(), NF);
    EXPECT_FALSE(list.currentURLStr());
    EXPECT_FALSE(list.isCurrentIndexLast());
    list.current(0);  // what the app controller does for an empty lecture list
    EXPECT_FALSE(list.currentURLStr());
    EXPECT_FALSE(list.currentName());
    EXPECT_FALSE(list.isCurrentIndexLast());
    EXPECT_EQ(list.nextIndex(), NF);
}

TEST(PlayDataManager, GettersFollowTheCurrentIndex) {
    for (const Form form : kForms) {
        SCOPED_TRACE(nameOf(form));
        PlayDataManager list = threeLectures(form);
        EXPECT_FALSE(list.currentName());  // setup leaves NotFound
        list.current(2);
        EXPECT_EQ(list.currentURLStr(), QString("http://h/3.mp4"));
        EXPECT_EQ(list.currentName(), QString("Three"));
        EXPECT_EQ(list.currentURL(), QUrl("http://h/3.mp4"));
        EXPECT_EQ(list.nextIndex(), 0u);
        EXPECT_EQ(list.nextName(), QString("One"));
        EXPECT_EQ(list.prevURLStr(), QString("http://h/2.mp4"));
        EXPECT_TRUE(list.isCurrentIndexLast());
        list.next();
        EXPECT_EQ(list.currentIndex(), 0u);
        list.prev();
        EXPECT_EQ(list.currentIndex(), 2u);

        list.current(7);  // beyond the end: every getter answers none, nothing crashes
        EXPECT_FALSE(list.currentURLStr());
        EXPECT_FALSE(list.currentName());
        EXPECT_FALSE(list.prevName());                            // prevIndex 6 is outside too
        EXPECT_EQ(list.nextURLStr(), QString("http://h/1.mp4"));  // wraps to the first
    }
}

TEST(PlayDataManager, NextOnOneAndWithoutCurrent) {
    for (const Form form : kForms) {
        SCOPED_TRACE(nameOf(form));
        PlayDataManager list = playList(form, {"http://h/u.mp4"}, {"n"});
        list.next();
        EXPECT_EQ(list.currentIndex(), NF);
        list.current(0);
        list.next();
        EXPECT_EQ(list.currentIndex(), 0u);
    }
}

TEST(PlayDataManager, CurrentWithUrlStrAndPath) {
    PlayDataManager list;
    list.setupWithUrlList({"a", "file:///tmp/x%20y.mp4", "a"}, {"1", "2", "3"});
    list.currentWithUrlStr("a");
    EXPECT_EQ(list.currentIndex(), 0u);  // the first of two equal entries
    list.currentWithUrlStr("missing");
    EXPECT_EQ(list.currentIndex(), NF);
    list.currentWithPath("/tmp/x y.mp4");
    EXPECT_EQ(list.currentIndex(), 1u);
}

// A lecture list's place for a lecture that is not played reads as "", as in lists of text.
TEST(PlayDataManager, CurrentWithUrlStrOnALectureList) {
    PlayDataManager list = playList(
        Form::Lectures, {"ftp://h/0", "http://h/a.mp4", "http://h/b.mp4", "http://h/a.mp4"},
        {"0", "1", "2", "3"});
    const struct {
        const char* url;
        quint64 index;
    } cases[] = {{"http://h/a.mp4", 1}, {"http://h/b.mp4", 2}, {"", 0}, {"ftp://h/0", NF}};
    for (const auto& c : cases) {
        list.currentWithUrlStr(c.url);
        EXPECT_EQ(list.currentIndex(), c.index) << c.url;
    }
    EXPECT_EQ(list.playURLArray(),
              (QStringList{"", "http://h/a.mp4", "http://h/b.mp4", "http://h/a.mp4"}));
}

TEST(PlayDataManager, RemoveIndexKeepsTheSameLecture) {
    struct Case {
        quint64 current, removed, currentAfter;
        const char* currentName;  // nullptr: none
    };
    const Case cases[] = {
        {2, 0, 1, "Three"},    // removed before the current one
        {1, 1, 1, "Three"},    // removed the current one: the following becomes current
        {0, 2, 0, "One"},      // removed after
        {NF, 1, NF, nullptr},  // no current lecture
        {1, 9, 1, "Two"},      // outside the list: ignored
    };
    for (const Form form : kForms) {
        for (const Case& c : cases) {
            SCOPED_TRACE(nameOf(form));
            PlayDataManager list = threeLectures(form);
            list.current(c.current);
            list.removeIndex(c.removed);
            EXPECT_EQ(list.currentIndex(), c.currentAfter) << c.current << " " << c.removed;
            if (c.currentName)
                EXPECT_EQ(list.currentName(), QString(c.currentName));
            else
                EXPECT_FALSE(list.currentName());
            EXPECT_EQ(list.playURLArray().size(), c.removed < 3 ? 2 : 3);
            EXPECT_EQ(list.playNameArray().size(), list.playURLArray().size());
        }
    }
}

// Each setup replaces the whole list, whichever form the one before had; setting one list of
// text on a lecture list keeps the other as the lecture list gave it.
TEST(PlayDataManager, EitherFormReplacesTheOther) {
    PlayDataManager list = threeLectures(Form::Lectures);
    list.setupWithUrlList({"http://h/x.mp4"}, {"X"});
    EXPECT_EQ(list.playURLArray(), QStringList{"http://h/x.mp4"});
    EXPECT_EQ(list.playNameArray(), QStringList{"X"});
    list.setupWithUrlList(lectureList({"http://h/y.mp4", "http://h/z.mp4"}, {"Y", "Z"}));
    EXPECT_EQ(list.playURLArray(), (QStringList{"http://h/y.mp4", "http://h/z.mp4"}));
    EXPECT_EQ(list.playNameArray(), (QStringList{"Y", "Z"}));
    list.setupWithUrlList(nullptr);
    list.current(0);
    EXPECT_TRUE(list.playURLArray().isEmpty());
    EXPECT_FALSE(list.currentURLStr());

    list.setupWithUrlList(lectureList({"http://h/y.mp4", "http://h/z.mp4"}, {"Y", "Z"}));
    list.setPlayURLArray({"http://h/1.mp4", "http://h/2.mp4"});
    EXPECT_EQ(list.playNameArray(), (QStringList{"Y", "Z"}));
    list.current(1);
    EXPECT_EQ(list.currentURLStr(), QString("http://h/2.mp4"));
    EXPECT_EQ(list.currentName(), QString("Z"));
}

}  // namespace
