/*
 * Tries each candidate path for the engine library in turn and returns the first engine whose
 * factory accepts this build; each failure adds a reason, and when no candidate file exists at all
 * the error lists the paths that were searched.
 */
#include "app/EngineLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

namespace dodar {

EngineLoad loadEngine() {
  const QString bin = QCoreApplication::applicationDirPath();
  const QStringList candidates{bin + QStringLiteral("/" DODAR_ENGINE_FILE),
                               QDir::cleanPath(bin + QStringLiteral("/" DODAR_ENGINE_INSTALLED))};
  QStringList errors;
  for (const QString& path : candidates) {
    // A missing file adds no reason; only libraries that exist and still fail do.
    if (!QFileInfo::exists(path)) continue;
    // Every symbol resolved now: a library that does not fit this program fails here, not at a
    // participant's press.
    QLibrary library(path);
    library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library.load()) {
      errors << library.errorString();
      continue;
    }
    auto factory = reinterpret_cast<EngineFactory>(library.resolve(kEngineFactoryName));
    if (factory == nullptr) {
      errors << path + QStringLiteral(": no entry point");
      continue;
    }
    EngineLoad load;
    factory(DODAR_ENGINE_BUILD, &load.engine);
    // An empty result means the library was made by another build; the next candidate is still
    // tried.
    if (load.engine) return load;
    errors << path + QStringLiteral(": made by another build");
  }
  if (errors.isEmpty()) errors << QStringLiteral("not found: ") + candidates.join(QStringLiteral(", "));
  return {nullptr, errors.join(QStringLiteral("; "))};
}

}  // namespace dodar
