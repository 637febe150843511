#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The files behind the machine-wide usage records (the named mutex's lock
// file and the table's region). Every local user who runs a host shares them,
// so they live in one fixed folder of the machine, not in a user's own
// temporary folder: the first of /dev/shm and /tmp that is a real folder
// owned by root in which only a file's owner may remove or rename it (sticky,
// or writable by root alone). A user can so neither swap another user's file
// nor plant the folder itself. The files are made readable and writable by
// every user whatever the creator's umask.

// The folder; empty when the machine offers none of the kind.
QString usageFolder();
// The path of the file for name in that folder: the name becomes one file
// name (anything that could leave the folder is replaced); empty without a
// folder.
QString usageFilePath(const QString &name);

// Opens the file at path with access (O_RDONLY or O_RDWR), creating it when
// missing; *created (may be null) tells whether this call made it. Links are
// not followed, and only a regular file with one name is accepted (EPERM
// otherwise), so that a link planted beforehand cannot redirect the writes.
// Nothing else is waited on: a FIFO or a device planted there is refused at
// once. -1 with errno on failure.
int openUsageFile(const QByteArray &path, int access, bool *created);
// Whether openUsageFile's errno tells of a file it refused (a link, a FIFO,
// a device, a second name), rather than of a failure of the system.
bool isRefusedUsageFile(int error);
// What keeps the file at path from being used, for the log, after
// openUsageFile failed with error: what is there when it is no regular file
// of one name ("is a FIFO", "is a symbolic link", "is a file of 2 names",
// ...), else the system's reason ("cannot be opened: Permission denied").
QString usageFileProblem(const QByteArray &path, int error);
// Whether the descriptor still is the file at the path: a file removed or
// replaced meanwhile is shared with nobody any more.
bool isUsageFileAtPath(int fd, const QByteArray &path);
