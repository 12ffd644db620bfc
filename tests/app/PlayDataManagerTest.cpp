#include <gtest/gtest.h>

#include <QSet>

#include "app/ArrayExtension.h"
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

PlayDataManager threeLectures() {
    PlayDataManager list;
    list.setupWithUrlList({"http://h/1.mp4", "http://h/2.mp4", "http://h/3.mp4"},
                          {"One", "Two", "Three"});
    return list;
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
    PlayDataManager list = threeLectures();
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

TEST(PlayDataManager, NextOnOneAndWithoutCurrent) {
    PlayDataManager list;
    list.setupWithUrlList({"u"}, {"n"});
    list.next();
    EXPECT_EQ(list.currentIndex(), NF);
    list.current(0);
    list.next();
    EXPECT_EQ(list.currentIndex(), 0u);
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
    for (const Case& c : cases) {
        PlayDataManager list = threeLectures();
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

}  // namespace
