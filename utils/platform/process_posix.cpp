/*
 * Converts between the system's bytes and Qt's text: arguments go through the locale's encoding,
 * while path_from and path_text use Qt's file-name encoding in opposite directions.
 */
#include "utils/platform/process.h"

#include <QFile>

namespace keyvane::platform {

QStringList command_line(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

void attach_parent_console() {}

std::filesystem::path path_from(const QString& text) {
    return std::filesystem::path(QFile::encodeName(text).toStdString());
}

QString path_text(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

} // namespace keyvane::platform
