#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantHash>

// The Mustache renderer of the e-mail templates, over the kainjow library.
namespace OvMustache {

// Renders the template over the context. Context values become template
// data: texts as they are, numbers as decimal text, lists and hashes or maps
// as lists and objects; an empty text, an invalid value and false are false,
// so that a section on them does not render. Values are HTML-escaped. The
// partial "name" is the file partialsPath + "/" + name + ".mustache" (names
// holding a path separator are never read); a partial that cannot be read is
// left out. On a template error the result is empty and *error holds the
// renderer's message.
QString render(const QString &templateText, const QVariantHash &context, const QString &partialsPath,
               QString *error);

} // namespace OvMustache
