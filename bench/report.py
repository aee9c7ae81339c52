"""The benchmark's output: per-case tables, the Markdown summary, and a copy of it all in a file."""
import statistics
import sys
from dataclasses import dataclass, field

MiB_KiB = 1024


class Output:
    """Prints lines and appends them to the --out file as well."""

    def __init__(self, path=None):
        self.file = open(path, "w") if path else None

    def __call__(self, line: str = ""):
        print(line, flush=True)
        if self.file:
            self.file.write(line + "\n")
            self.file.flush()

    def close(self):
        if self.file:
            self.file.close()


@dataclass
class ToolCase:
    """Every round of one tool in one case."""
    label: str
    seconds: list = field(default_factory=list)
    rss_kib: int = 0
    vm_peak_kib: int = 0
    rss_bound_kib: int = 0   # a run too short to be seen stayed below this
    errors: list = field(default_factory=list)   # "round N: exit S: last error line"
    checks: list = field(default_factory=list)   # CheckResult per round

    def memory(self, kib: int, width: int, unit: str = "", bounded: bool = True) -> str:
        """kib in MiB. A tool that ended before it could be seen shows the bound its resident
        set stayed below ("<20"), or "n/a"."""
        if kib:
            return f"{kib / MiB_KiB:{width}.1f}{unit}"
        if bounded and self.rss_bound_kib:
            return f"<{self.rss_bound_kib / MiB_KiB:.0f}{unit}".rjust(width)
        return "n/a".rjust(width)

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)

    @property
    def check_text(self) -> str:
        failed = [c for c in self.checks if not c.ok]
        if failed:
            return failed[0].summary()
        if not self.checks:
            return "not checked"
        return "ok, mtime ns" if all(c.mtime_ns_exact for c in self.checks) else "ok, mtime s"


def ratio(peer: ToolCase, trx: ToolCase):
    """Time of the peer / time of trx, medians: above 1 trx is faster."""
    if trx is None or not trx.seconds or not peer.seconds or trx.median <= 0:
        return None
    return peer.median / trx.median


def case_table(out: Output, title: str, results: dict):
    """One table for one data set and case: results maps the short tool name to a ToolCase."""
    trx = results.get("trx")
    out()
    out(f"[{title}]")
    out(f"  {'tool':9} {'median s':>9} {'min s':>8} {'ratio':>6} {'peak RSS MiB':>13}"
        f" {'VmPeak MiB':>11}  check")
    for tool, r in results.items():
        q = ratio(r, trx)
        out(f"  {r.label:9} {r.median:9.3f} {min(r.seconds):8.3f}"
            f" {('%6.2f' % q) if q is not None else '     -'}"
            f" {r.memory(r.rss_kib, 13)} {r.memory(r.vm_peak_kib, 11, bounded=False)}"
            f"  {r.check_text}")
    for r in results.values():
        for error in r.errors:
            out(f"  {r.label}: FAILED: {error}")


@dataclass
class SummaryRow:
    set_name: str
    case: str
    results: dict
    trx_mbs: float = None      # big set: trx's MB/s
    limit_mbs: float = None    # fio's read-while-write copy bound


def summary(out: Output, rows: list, peers: list):
    """The Markdown table of ratios, ready for docs/performance.md."""
    out()
    out("Summary (time of the peer / time of trx, medians; above 1 trx is faster):")
    out()
    head = ["data set", "case"] + [p for p in peers] + ["trx peak RSS", "trx VmPeak",
                                                       "trx MB/s (% of fio)", "checks"]
    out("| " + " | ".join(head) + " |")
    out("|" + "---|" * len(head))
    for row in rows:
        trx = row.results.get("trx")
        cells = [row.set_name, row.case]
        for label in peers:
            peer = next((r for r in row.results.values() if r.label == label), None)
            if peer is None:
                cells.append("—")
                continue
            q = ratio(peer, trx)
            mark = " (exit ≠ 0)" if peer.errors else ""
            cells.append(("%.2f" % q if q is not None else "—") + mark)
        if trx is not None:
            cells.append(trx.memory(trx.rss_kib, 0, " MiB")
                         + (" (exit ≠ 0)" if trx.errors else ""))
            cells.append(trx.memory(trx.vm_peak_kib, 0, " MiB", bounded=False))
        else:
            cells += ["—", "—"]
        if row.trx_mbs is not None:
            pct = f" ({100 * row.trx_mbs / row.limit_mbs:.0f} %)" if row.limit_mbs else ""
            cells.append(f"{row.trx_mbs:.0f}{pct}")
        else:
            cells.append("—")
        failed = [f"{r.label}: {r.check_text}" for r in row.results.values()
                  if r.check_text.startswith("FAILED")]
        cells.append("; ".join(failed) if failed else "all ok")
        out("| " + " | ".join(cells) + " |")


def fail(message: str):
    print(message, file=sys.stderr)
    return 2
