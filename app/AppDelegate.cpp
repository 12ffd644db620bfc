/*
 * Routes every launch URL, including the built-in sample, to the app controller. At construction
 * it also sets that the program quits when its last window closes.
 */
#include "app/AppDelegate.h"

#include <QGuiApplication>

#include "app/ZuvoPlayerAppController.h"

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // Applied once, when the delegate is built.
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

void AppDelegate::handleURLEvent(const QString& url) {
    ZuvoPlayerAppController::instance()->startWithEventURL(url);
}

QString AppDelegate::sampleLaunchURL() {
    return QStringLiteral(
        "zuvoplayer://127.0.0.1?s=DEMO1&u=test01&c=266&sid=high&p=110053&l=4502&al=false"
        "&t=stream&e=__0");
}

void AppDelegate::sampeURLRun() {
    handleURLEvent(sampleLaunchURL());
}
