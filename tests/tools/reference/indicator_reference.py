#!/usr/bin/env python3
"""Expected indicator values for tests/tools/indicators_test.cpp.

Written from the published definitions of the indicators (with the seeding,
smoothing and degenerate-case conventions the analysis uses), series-at-once
rather than incremental, and independent of the C++ code. Prints the C++
table pasted into the test. Run: python3 tests/tools/reference/indicator_reference.py
"""
import math

N = 260


def series():
    """The fixed candle series; the C++ test builds the same one (integer
    arithmetic, prices in cents divided by 100)."""
    state = 20261213

    def nxt():
        nonlocal state
        state = (state * 1103515245 + 12345) % (1 << 31)
        return state

    out = []
    close = 2_000_000
    for i in range(N):
        drift = 30 if (i // 60) % 2 == 0 else -35
        o = close
        c = o + (nxt() % 401) - 200 + drift
        h = max(o, c) + nxt() % 150
        lo = min(o, c) - nxt() % 150
        v = nxt() % 1000
        if i % 37 == 5:
            v = 0
        out.append((o / 100.0, h / 100.0, lo / 100.0, c / 100.0, float(v)))
        close = c
    return out


def sma(xs, n):
    if len(xs) < n:
        return None
    return sum(xs[-n:]) / n


def ema_series(xs, n):
    k = 2 / (n + 1)
    out = [xs[0]]
    for x in xs[1:]:
        out.append(x * k + out[-1] * (1 - k))
    return out


def ema(xs, n):
    return ema_series(xs, n)[-1] if len(xs) >= n else None


def wma(xs, n):
    w = xs[-n:]
    return sum(v * (i + 1) for i, v in enumerate(w)) / (n * (n + 1) / 2)


def dema(xs, n):
    e1 = ema_series(xs, n)
    e2 = ema_series(e1, n)
    return 2 * e1[-1] - e2[-1]


def wilder(xs, n):
    """Wilder smoothing of a whole list: list of values from index n-1 on."""
    if len(xs) < n:
        return []
    avg = sum(xs[:n]) / n
    out = [avg]
    for x in xs[n:]:
        avg = avg + (x - avg) / n
        out.append(avg)
    return out


def rsi_series(closes, n):
    ch = [b - a for a, b in zip(closes, closes[1:])]
    g = wilder([max(c, 0) for c in ch], n)
    l = wilder([max(-c, 0) for c in ch], n)
    return [100.0 if lo == 0 else 100 - 100 / (1 + gg / lo) for gg, lo in zip(g, l)]


def macd(closes):
    e12 = ema_series(closes, 12)
    e26 = ema_series(closes, 26)
    line = [a - b for a, b in zip(e12[25:], e26[25:])]
    sig = ema_series(line, 9)
    return line[-1], sig[-1], line[-1] - sig[-1]


def bollinger(closes, n, k):
    w = closes[-n:]
    m = sum(w) / n
    sd = math.sqrt(sum((x - m) ** 2 for x in w) / n)
    return m + k * sd, m, m - k * sd


def true_ranges(c):
    tr = [c[0][1] - c[0][2]]
    for p, q in zip(c, c[1:]):
        tr.append(max(q[1] - q[2], abs(q[1] - p[3]), abs(q[2] - p[3])))
    return tr


def adx(c, n):
    pdm, mdm = [0.0], [0.0]
    for p, q in zip(c, c[1:]):
        up, down = q[1] - p[1], p[2] - q[2]
        pdm.append(up if up >= 0 and up >= down else 0.0)
        mdm.append(down if down >= 0 and down >= up else 0.0)
    sp, sm, st = wilder(pdm, n), wilder(mdm, n), wilder(true_ranges(c), n)
    dx = []
    for a, b, t in zip(sp, sm, st):
        pdi, mdi = a / t, b / t
        dx.append(0.0 if pdi + mdi == 0 else abs(pdi - mdi) / (pdi + mdi) * 100)
    return wilder(dx, n)[-1], sp[-1] / st[-1], sm[-1] / st[-1]


def cci(c, n):
    tp = [(x[1] + x[2] + x[3]) / 3 for x in c][-n:]
    m = sum(tp) / n
    md = sum(abs(x - m) for x in tp) / n
    return (tp[-1] - m) / (0.015 * md)


def psar(c, step=0.02, mx=0.2):
    h = [x[1] for x in c]
    lo = [x[2] for x in c]
    up = (h[1] + lo[1]) / 2 >= (h[0] + lo[0]) / 2
    sar = lo[0] if up else h[0]
    ep = max(h[0], h[1]) if up else min(lo[0], lo[1])
    af = step
    for i in range(2, len(c)):
        nxt = sar + af * (ep - sar)
        if up:
            nxt = min(nxt, lo[i - 1], lo[i - 2])
            if lo[i] < nxt:
                up, sar, ep, af = False, ep, lo[i], step
            else:
                sar = nxt
                if h[i] > ep:
                    ep, af = h[i], min(af + step, mx)
        else:
            nxt = max(nxt, h[i - 1], h[i - 2])
            if h[i] > nxt:
                up, sar, ep, af = True, ep, h[i], step
            else:
                sar = nxt
                if lo[i] < ep:
                    ep, af = lo[i], min(af + step, mx)
    return sar


def sma_list(xs, n):
    return [sum(xs[i - n + 1:i + 1]) / n for i in range(n - 1, len(xs))]


def stochastic(c, n=14, m=3, p=3):
    fast = []
    for i in range(n - 1, len(c)):
        w = c[i - n + 1:i + 1]
        hh, ll = max(x[1] for x in w), min(x[2] for x in w)
        rng = hh - ll or 1
        fast.append((c[i][3] - ll) / rng * 100)
    k = sma_list(fast, m)
    d = sma_list(k, p)
    return k[-1], d[-1]


def stochrsi(closes, n):
    r = rsi_series(closes, n)
    vals = []
    last = None
    for i in range(n - 1, len(r)):
        w = r[i - n + 1:i + 1]
        lo, hi = min(w), max(w)
        if hi == lo:
            last = 100.0
        else:
            last = (r[i] - lo) / (hi - lo)
            vals.append(last)
    k = sma_list(vals, 3)
    d = sma_list(k, 3)
    return last, k[-1], d[-1]


def roc(closes, n):
    return (closes[-1] - closes[-1 - n]) / closes[-1 - n]


def vwap(c):
    pv = sum((x[1] + x[2] + x[3]) / 3 * x[4] for x in c if x[4] != 0)
    v = sum(x[4] for x in c if x[4] != 0)
    return pv / v


def willr(c, n):
    w = c[-n:]
    hh, ll = max(x[1] for x in w), min(x[2] for x in w)
    return -100.0 if hh == ll else (hh - c[-1][3]) / (hh - ll) * -100


def obv(c):
    vals = [0.0]
    for p, q in zip(c, c[1:]):
        vals.append(vals[-1] + (q[4] if q[3] > p[3] else -q[4] if q[3] < p[3] else 0))
    return vals[-1], vals[-1] - vals[max(0, len(vals) - 11)]


def main():
    c = series()
    cl = [x[3] for x in c]
    a, p, m = adx(c, 14)
    mac = macd(cl)
    up, mid, low = bollinger(cl, 20, 2)
    sk, sd = stochastic(c)
    sr, srk, srd = stochrsi(cl, 14)
    ov, od = obv(c)
    rows = [
        ("sma7", sma(cl, 7)), ("sma20", sma(cl, 20)), ("sma50", sma(cl, 50)), ("sma200", sma(cl, 200)),
        ("ema9", ema(cl, 9)), ("ema12", ema(cl, 12)), ("ema21", ema(cl, 21)), ("ema26", ema(cl, 26)),
        ("ema50", ema(cl, 50)), ("ema200", ema(cl, 200)), ("wma20", wma(cl, 20)), ("dema20", dema(cl, 20)),
        ("rsi14", rsi_series(cl, 14)[-1]), ("macd", mac[0]), ("macd_signal", mac[1]), ("macd_histogram", mac[2]),
        ("bollinger_upper", up), ("bollinger_middle", mid), ("bollinger_lower", low),
        ("atr14", wilder(true_ranges(c), 14)[-1]), ("adx14", a), ("pdi", p), ("mdi", m), ("cci20", cci(c, 20)),
        ("psar", psar(c)), ("stoch_k", sk), ("stoch_d", sd), ("stochrsi", sr), ("stochrsi_k", srk),
        ("stochrsi_d", srd), ("roc12", roc(cl, 12)), ("obv", ov), ("obv_delta10", od), ("vwap", vwap(c)),
        ("willr14", willr(c, 14)),
    ]
    for name, value in rows:
        print('      {"%s", %r},' % (name, value))
    v = dict(rows)
    close = cl[-1]
    raw = (1 if v["ema12"] > v["ema26"] else -1) + (1 if v["ema21"] > v["ema50"] else -1)
    r = v["rsi14"]
    raw += 2 if r < 30 else 1 if r < 45 else -2 if r > 70 else -1 if r > 55 else 0
    raw += 1 if v["macd_histogram"] >= 0 else -1
    if v["adx14"] >= 25:
        raw += 2 if v["pdi"] > v["mdi"] else -2
    raw += 1 if v["cci20"] <= -100 else -1 if v["cci20"] >= 100 else 0
    raw += 1 if close >= v["psar"] else -1
    raw += 1 if v["stoch_k"] < 20 and v["stoch_d"] < 20 else -1 if v["stoch_k"] > 80 and v["stoch_d"] > 80 else 0
    raw += 1 if v["stochrsi"] <= 0.2 else -1 if v["stochrsi"] >= 0.8 else 0
    raw += (1 if close <= v["bollinger_lower"] else 0) - (1 if close >= v["bollinger_upper"] else 0)
    raw += 1 if v["obv_delta10"] >= 0 else -1
    raw += 1 if close >= v["vwap"] else -1
    raw += 1 if v["willr14"] <= -80 else -1 if v["willr14"] >= -20 else 0
    score = max(-100, min(100, raw / 18 * 100))
    print("raw score", raw, "score", math.floor(score * 100 + 0.5) / 100)


if __name__ == "__main__":
    main()
