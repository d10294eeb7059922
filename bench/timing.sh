# Sourced by the benchmark scripts that time whole runs.
# ms START: milliseconds since START (a `date +%s%N` reading).
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# median: the median of the numbers on standard input (separated by spaces or lines).
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
