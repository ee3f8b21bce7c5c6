// The tray icon's mouse: a double click shows, the menu comes on the right button's release, a
// single left click does nothing. And Qt's own buttons in the client's language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "vorn/qt_services.h"

namespace vorn {
namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "vorn_tray_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

void Release(QWidget* on, Qt::MouseButton button) {
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), button, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(on, &e);
}

TEST(TrayActivation, MenuOnTheRightButtonsReleaseAndNothingOnASingleLeftClick) {
    App();
    std::vector<bool> events;  // true: double click, false: menu
    bool held = false;
    TrayActivation tray([&](bool doubleClick) { events.push_back(doubleClick); }, [&] { return held; });
    QWidget icon;

    tray.Activated(QSystemTrayIcon::Trigger);
    tray.Activated(QSystemTrayIcon::MiddleClick);
    QApplication::processEvents();
    EXPECT_TRUE(events.empty()) << "a single click opens nothing";

    tray.Activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(events, std::vector<bool>{true});

    // Asked on the press: the menu waits for the right button to come up, once.
    events.clear();
    held = true;
    tray.Activated(QSystemTrayIcon::Context);
    tray.Activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(tray.WaitingForRelease());
    Release(&icon, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(events.empty());
    Release(&icon, Qt::RightButton);
    EXPECT_TRUE(events.empty()) << "the menu is not run inside the release's delivery";
    QApplication::processEvents();
    EXPECT_EQ(events, std::vector<bool>{false});
    EXPECT_FALSE(tray.WaitingForRelease());
    Release(&icon, Qt::RightButton);
    QApplication::processEvents();
    EXPECT_EQ(events.size(), 1u);

    // Asked after the release (a status-notifier host): at once.
    held = false;
    tray.Activated(QSystemTrayIcon::Context);
    EXPECT_EQ(events, (std::vector<bool>{false, false}));
}

// A Chinese client's message boxes have Qt's own buttons in Chinese, an English one's stay as Qt
// has them.
TEST(QtCatalogue, ChineseGivesQtsOwnButtonsInChinese) {
    App();
    EXPECT_FALSE(InstallQtTranslations(false));
    if (!std::filesystem::exists("/usr/share/qt6/translations/qtbase_zh_CN.qm"))
        GTEST_SKIP() << "qt6-translations-l10n is not installed";
    ASSERT_TRUE(InstallQtTranslations(true));
    QMessageBox box(QMessageBox::Question, "t", "t",
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
    const std::pair<QMessageBox::StandardButton, const char*> expected[] = {{QMessageBox::Yes, "是"},
                                                                            {QMessageBox::No, "否"},
                                                                            {QMessageBox::Ok, "确定"},
                                                                            {QMessageBox::Cancel, "取消"}};
    for (const auto& [button, chinese] : expected)
        EXPECT_TRUE(box.button(button)->text().contains(QString::fromUtf8(chinese)))
            << box.button(button)->text().toStdString();
}

// A box with a short text and a long title is as wide as its title, so that the window manager
// does not cut it.
TEST(QtMessageBox, AtLeastAsWideAsItsTitle) {
    App();
    const QString title = QString::fromUtf8("Morvane-VornClient-Info: a title much wider than its text");
    QMessageBox box(QMessageBox::Information, title, "OK?", QMessageBox::Ok);
    FitTitle(box);
    box.show();
    QApplication::processEvents();
    QFont bold = box.font();
    bold.setBold(true);
    EXPECT_GE(box.width(), QFontMetrics(bold).horizontalAdvance(title) + kTitleBarButtonsWidth);
    box.hide();
}

// A gateway's refusal in a box: its markup is shown as it stands, no link, no picture loaded.
TEST(QtPrompter, BoxesShowTheirTextAsPlainText) {
    App();
    const QString refusal =
        "<a href=\"http://203.0.113.99/relogon\">log on again</a><img src=\"file:///etc/hostname\">";
    QtPrompter prompter;
    std::vector<QString> shown;
    for (int question = 0; question < 2; ++question) {
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            shown.push_back(label->text());
            box->done(QMessageBox::No);
        });
        if (question == 0) {
            prompter.Message(refusal.toStdString(), "caption", BoxIcon::kWarning);
        } else {
            EXPECT_FALSE(prompter.AskYesNo(refusal.toStdString(), "caption", BoxIcon::kQuestion));
        }
    }
    EXPECT_EQ(shown, (std::vector<QString>{refusal, refusal}));
}

}  // namespace
}  // namespace vorn
