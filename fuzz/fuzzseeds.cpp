// fuzz_seeds <out folder> <stream.264>...: writes <out>/<target>/<n> seed
// files from the streams and the hand-made seeds.
#include <cstdio>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include "media_fuzztargets.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: fuzz_seeds <out folder> <stream>...\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QList<QPair<QString, QByteArray>> seeds = mediafuzz::handMadeSeeds();
    // All streams are read before anything is written, so an unreadable one ends the run with no
    // seed files made.
    for (int i = 2; i < argc; ++i) {
        QFile stream(QString::fromLocal8Bit(argv[i]));
        if (!stream.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        seeds += mediafuzz::seedsFromStream(stream.readAll());
    }
    // Counts across all targets: seeds for a, b, a become a/0, b/1, a/2, so names never clash
    // within a folder.
    int n = 0;
    for (const auto &seed: seeds) {
        const QString folder = out + QLatin1Char('/') + seed.first;
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + QString::number(n++));
        // A short write counts as a failure too; seeds written earlier stay on disk.
        if (!file.open(QIODevice::WriteOnly) || file.write(seed.second) != seed.second.size())
            return 1;
    }
    printf("%d seeds\n", n);
    return 0;
}
