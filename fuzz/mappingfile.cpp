// A mapping parameter file from bytes on disk: refused, or loaded with a mapping the sensor may be
// given; and what was loaded, saved and loaded again, gives the same values.

#include "fuzz/support.h"
#include "mapping/mappingfile.h"
#include "mapping/mappingmodel.h"

#include <cmath>

using fuzzsupport::check;

namespace {

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::setUp();
    const QString input = fuzzsupport::writeFile(QStringLiteral("input.iuc"), data, size);
    if (input.isEmpty())
        return 0;

    const LoadedMapping loaded = loadMappingFile(input);
    if (!loaded.problem.isEmpty())
        return 0;
    const MappingParameters &p = loaded.parameters;
    check(mappingParameterProblem(p.k, p.alpha).isEmpty());
    check(std::isfinite(p.k) && p.k > 0 && std::isfinite(p.alpha));

    const QString saved = fuzzsupport::folder() + QStringLiteral("/saved.iuc");
    QFile::remove(saved);
    check(saveMappingFile(saved, p));
    const LoadedMapping reloaded = loadMappingFile(saved);
    check(reloaded.problem.isEmpty());
    const MappingParameters &q = reloaded.parameters;
    check(same(p.k, q.k) && same(p.alpha, q.alpha) && same(p.T1, q.T1) && same(p.T2, q.T2)
          && same(p.nuRef1, q.nuRef1) && same(p.nuRef2, q.nuRef2) && same(p.A, q.A) && same(p.B, q.B)
          && same(p.C, q.C));
    return 0;
}
