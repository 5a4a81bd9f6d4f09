// Draws from a variable table's pool: uniform values without bias, and the
// key distributions (Zipf, Gauss, exponential, sysbench's special) that
// spread a range value.
#include "distributions.h"

#include <cmath>
#include <cstdint>

// ---------------------------------------------------------------------------
// Random values

// 4,096 fresh values of the table's stream, taken from the first.
void refillPool(VariableTable* vt) {
  for (int i = 0; i < VAR_POOL_SIZE; i++) vt->rndval[i] = nextRandom32(&vt->rng);
  vt->rndpos = 0;
}

uint32_t getRandomValue(VariableTable* vt) {
  // Used up: the pool is refilled with fresh values of the stream, so that
  // no draw is a function of earlier ones.
  if (vt->rndpos == VAR_POOL_SIZE) refillPool(vt);
  return vt->rndval[vt->rndpos++];
}

uint32_t drawBelow(VariableTable* vt, uint32_t n) {
  return uniformBelow(n, [vt] { return getRandomValue(vt); });
}

static inline uint64_t draw64(VariableTable* vt) {
  uint64_t hi = getRandomValue(vt);
  return hi << 32 | getRandomValue(vt);
}

uint64_t drawBelow64(VariableTable* vt, uint64_t n) {
  if (n <= UINT32_MAX) return drawBelow(vt, static_cast<uint32_t>(n));
  unsigned __int128 m = static_cast<unsigned __int128>(draw64(vt)) * n;
  if (static_cast<uint64_t>(m) < n) {
    const uint64_t threshold = (0 - n) % n;
    while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(draw64(vt)) * n;
  }
  return static_cast<uint64_t>(m >> 64);
}

double drawUnit(VariableTable* vt) { return static_cast<double>(draw64(vt) >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// Key distributions

namespace {

// Zipf by rejection-inversion (Hörmann and Derflinger, "Rejection-inversion
// to generate variates from monotone discrete distributions", 1996): ranks
// 1..n with weight k^-s, a constant expected number of tries per draw, for
// any n and any s > 0 (s = 1 included, through the two helpers).
double helper1(double x) {
  return std::fabs(x) > 1e-8 ? std::log1p(x) / x : 1 - x * (0.5 - x * (1.0 / 3 - 0.25 * x));
}
double helper2(double x) {
  return std::fabs(x) > 1e-8 ? std::expm1(x) / x : 1 + x * 0.5 * (1 + x / 3 * (1 + 0.25 * x));
}
double zipfH(double x, double s) { return std::exp(-s * std::log(x)); }
double zipfHIntegral(double x, double s) {
  const double logX = std::log(x);
  return helper2((1 - s) * logX) * logX;
}
double zipfHIntegralInverse(double x, double s) {
  double t = x * (1 - s);
  if (t < -1) t = -1;  // only rounding gets here
  return std::exp(helper1(t) * x);
}

uint64_t zipfOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  const double s = d.param, n = static_cast<double>(width);
  for (;;) {
    const double u = d.c[1] + drawUnit(vt) * (d.c[0] - d.c[1]);
    const double x = zipfHIntegralInverse(u, s);
    double k = std::floor(x + 0.5);
    if (k < 1) k = 1;
    if (k > n) k = n;
    if (k - x <= d.c[2] || u >= zipfHIntegral(k + 0.5, s) - zipfH(k, s)) {
      const uint64_t offset = k - 1 >= 18446744073709551615.0 ? width - 1 : static_cast<uint64_t>(k - 1);
      return offset < width ? offset : width - 1;
    }
  }
}

uint64_t gaussOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  const double w = static_cast<double>(width);
  const double sd = d.param * w;
  for (;;) {
    // Box-Muller: 1 − drawUnit is in (0, 1], so the logarithm is finite.
    const double z = std::sqrt(-2 * std::log(1 - drawUnit(vt))) * std::cos(2 * M_PI * drawUnit(vt));
    const double offset = std::floor(0.5 * w + sd * z);
    if (offset >= 0 && offset < w)
      return static_cast<uint64_t>(offset) < width ? static_cast<uint64_t>(offset) : width - 1;
  }
}

uint64_t expOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  // pgbench's random_exponential: cut = e^-t, r in [0, 1).
  const double cut = d.c[0];
  const double r = -std::log(cut + (1 - cut) * (1 - drawUnit(vt))) / d.param;
  const double offset = std::floor(static_cast<double>(width) * r);
  if (!(offset >= 0)) return 0;
  return offset < static_cast<double>(width) && static_cast<uint64_t>(offset) < width
             ? static_cast<uint64_t>(offset)
             : width - 1;
}

// sysbench's "special" draw (sb_rand_special), step for step, so that its
// default runs compare: over the values a .. b (t = b − a), one draw of u in
// [0, 1) picks the branch. With u·t·100/(100 − res) below t (100 − res % of
// the draws) the value is a + t × the mean of 12 uniform draws, a bell over
// the whole range; otherwise a + u·(t·pct/100 + 1) + t/2 − t·pct/200, the
// same u spread over a window of pct % of the range around its middle.
// Because u is reused, the hot values are the window's upper res %, as in
// sysbench.
uint64_t specialOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  constexpr int kIterations = 12;  // sysbench's --rand-spec-iter
  const double t = static_cast<double>(width - 1);
  const double u = drawUnit(vt);
  double offset;
  if (u * t * d.c[0] < t) {
    double sum = 0;
    for (int i = 0; i < kIterations; i++) sum += drawUnit(vt);
    offset = std::floor(sum * t / kIterations);
  } else {
    offset = std::floor(u * (t * d.c[1] + 1) + t / 2 - t * d.c[2]);
  }
  if (!(offset >= 0)) return 0;
  return offset < static_cast<double>(width) && static_cast<uint64_t>(offset) < width
             ? static_cast<uint64_t>(offset)
             : width - 1;
}

}  // namespace

// The width of a range value: maximum − minimum, 0 when there is only one value.
uint64_t rangeWidth(const VariableItem* item) {
  return static_cast<uint64_t>(item->maxval) - static_cast<uint64_t>(item->minval);
}

// An offset in 0 .. width − 1 (width ≥ 1) as the item's distribution spreads it.
uint64_t rangeOffset(VariableTable* vt, const VariableItem* item, uint64_t width) {
  switch (item->dist.kind) {
    case KeyDistribution::Zipf: return zipfOffset(vt, item->dist, width);
    case KeyDistribution::Gauss: return gaussOffset(vt, item->dist, width);
    case KeyDistribution::Exp: return expOffset(vt, item->dist, width);
    case KeyDistribution::Special: return specialOffset(vt, item->dist, width);
    case KeyDistribution::Uniform: break;
  }
  return drawBelow64(vt, width);
}


bool takesDistribution(VarType vtype) {
  switch (vtype) {
    case VarType::Int:
    case VarType::BigInt:
    case VarType::Float:
    case VarType::Double: return true;
    case VarType::None:
    case VarType::Char:
    case VarType::Date:
    case VarType::DateTime:
    case VarType::Seq:
    case VarType::BigSeq: return false;
  }
  return false;
}

bool distributionParamOk(KeyDistribution kind, double param, double param2) {
  switch (kind) {
    case KeyDistribution::Uniform: return true;
    case KeyDistribution::Zipf: return param > 0 && param <= 100;
    case KeyDistribution::Gauss: return param > 0 && param <= 10;
    case KeyDistribution::Exp: return param > 0 && param <= 1000;
    case KeyDistribution::Special: return param > 0 && param <= 100 && param2 >= 0 && param2 < 100;
  }
  return false;
}

bool setDistribution(VariableItem* item, KeyDistribution kind, double param, double param2) {
  item->dist = Distribution{KeyDistribution::Uniform, 0, 0, {0, 0, 0}};
  if (!takesDistribution(item->type) || !distributionParamOk(kind, param, param2))
    return kind == KeyDistribution::Uniform;
  Distribution d{kind, param, kind == KeyDistribution::Special ? param2 : 0, {0, 0, 0}};
  const uint64_t width = rangeWidth(item);
  if (kind == KeyDistribution::Zipf && width > 0) {
    const double s = param;
    d.c[0] = zipfHIntegral(1.5, s) - 1;
    d.c[1] = zipfHIntegral(static_cast<double>(width) + 0.5, s);
    d.c[2] = 2 - zipfHIntegralInverse(zipfHIntegral(2.5, s) - zipfH(2, s), s);
  } else if (kind == KeyDistribution::Exp) {
    d.c[0] = std::exp(-param);
  } else if (kind == KeyDistribution::Special) {
    d.c[0] = 100 / (100 - param2);  // sysbench's rand_res_mult
    d.c[1] = param / 100;           // rand_pct_mult
    d.c[2] = param / 200;           // rand_pct_2_mult
  }
  item->dist = d;
  return true;
}
