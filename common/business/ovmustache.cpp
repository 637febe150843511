#include "business/ovmustache_p.h"

#include <QtCore/QFile>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <kainjow/mustache.hpp>

namespace {

using Data = kainjow::mustache::data;
using Object = kainjow::mustache::object;
using List = kainjow::mustache::list;
using Template = kainjow::mustache::mustache;
using Context = kainjow::mustache::basic_context<std::string>;

// A template that includes itself would recurse without end: inclusions per
// render are counted and the render fails past this many.
constexpr int kMaxPartialInclusions = 256;
// Parsing a template costs far more than rendering it, so each thread keeps
// the templates it parsed, by their text; past this many it starts afresh.
constexpr size_t kMaxCachedTemplates = 16;

std::string toStd(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), size_t(utf8.size()));
}

Data textData(const QString &text)
{
    return text.isEmpty() ? Data(false) : Data(toStd(text));
}

Data toData(const QVariant &value);

template <class Map>
Data objectData(const Map &map)
{
    Object object;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        object.emplace(toStd(it.key()), toData(it.value()));
    return Data(object);
}

Data toData(const QVariant &value)
{
    switch (int(value.userType())) {
    case QMetaType::UnknownType:
        return Data(false);
    case QMetaType::Bool:
        return Data(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return Data(toStd(value.toString()));
    case QMetaType::QVariantHash:
        return objectData(value.toHash());
    case QMetaType::QVariantMap:
        return objectData(value.toMap());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        List list;
        for (const QVariant &item: value.toList())
            list.push_back(toData(item));
        return Data(list);
    }
    default:
        return textData(value.toString());
    }
}

// The data of one render with the partials of the template folder beside it:
// a partial is looked up by name among the files, never among the values.
class FolderContext: public Context
{
public:
    FolderContext(const Data *data, const QString &partialsPath): m_data(data), m_partialsPath(partialsPath) {}

    void push(const Data *data) override { m_data.push(data); }
    void pop() override { m_data.pop(); }
    const Data *get(const std::string &name) const override { return m_data.get(name); }

    const Data *get_partial(const std::string &name) const override
    {
        if (++m_inclusions > kMaxPartialInclusions) {
            m_tooDeep = true;
            return nullptr;
        }
        auto found = m_partials.find(name);
        if (found == m_partials.end())
            found = m_partials.emplace(name, load(name)).first;
        return found->second.is_string() ? &found->second : nullptr;
    }

    bool tooDeep() const { return m_tooDeep; }

private:
    Data load(const std::string &name) const
    {
        const QString fileName = QString::fromStdString(name);
        if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\')))
            return Data(false);
        QFile file(m_partialsPath + QLatin1Char('/') + fileName + QLatin1String(".mustache"));
        if (!file.open(QIODevice::ReadOnly))
            return Data(false);
        return Data(toStd(QString::fromUtf8(file.readAll())));
    }

    kainjow::mustache::context<std::string> m_data;
    const QString m_partialsPath;
    mutable std::map<std::string, Data> m_partials;
    mutable int m_inclusions = 0;
    mutable bool m_tooDeep = false;
};

using TemplateCache = std::unordered_map<std::string, std::shared_ptr<Template>>;

TemplateCache &templateCache()
{
    thread_local TemplateCache cache;
    return cache;
}

// The parsed template of the text, or null with *error set.
std::shared_ptr<Template> parsedTemplate(const std::string &text, QString *error)
{
    TemplateCache &cache = templateCache();
    const auto found = cache.find(text);
    if (found != cache.end())
        return found->second;
    auto parsed = std::make_shared<Template>(text);
    if (!parsed->is_valid()) {
        *error = QString::fromStdString(parsed->error_message());
        return nullptr;
    }
    if (cache.size() >= kMaxCachedTemplates)
        cache.clear();
    cache.emplace(text, parsed);
    return parsed;
}

} // namespace

QString OvMustache::render(const QString &templateText, const QVariantHash &context, const QString &partialsPath,
                           QString *error)
{
    const std::string text = toStd(templateText);
    const std::shared_ptr<Template> tmpl = parsedTemplate(text, error);
    if (!tmpl)
        return QString();
    const Data data = objectData(context);
    FolderContext folder(&data, partialsPath);
    const std::string result = tmpl->render(folder);
    if (!tmpl->is_valid()) {
        // A partial failed; the template keeps the error, so it is parsed
        // again next time.
        *error = QString::fromStdString(tmpl->error_message());
        templateCache().erase(text);
        return QString();
    }
    if (folder.tooDeep()) {
        *error = QStringLiteral("Partials are included more than %1 times").arg(kMaxPartialInclusions);
        return QString();
    }
    return QString::fromUtf8(result.data(), int(result.size()));
}
