#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Feeds made by ClamAV's own sigtool, in a folder of the test's.
namespace FeedFixture {

// Whether the program is on the search path.
bool hasProgram(const QString &name);

// Runs a program in a folder with the given standard input; its standard output, or a null
// array when it did not end well (the reason in *error).
QByteArray run(const QString &program, const QStringList &arguments, const QString &folder, QString *error,
               const QByteArray &input = QByteArray());

// "sigtool --build NAME.cud --unsigned" over the NAME.* hash files already in the folder;
// the container's path, or empty (the reason in *error).
QString buildContainer(const QString &folder, const QString &name, QString *error);

} // namespace FeedFixture
