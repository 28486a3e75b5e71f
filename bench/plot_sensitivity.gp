# Plots the table of bench/sensitivity_sweep (a TSV) as a PNG, one panel per
# model of the steady sweep (the fade runs' rows are left out):
#   gnuplot -e "data='sensitivity.tsv'; out='docs/sensitivity.png'" bench/plot_sensitivity.gp
if (!exists("data")) data = 'sensitivity.tsv'
if (!exists("out")) out = 'sensitivity.png'

set datafile separator "\t"
steady(v) = (strcol(1) eq "clean" || strcol(1) eq "real" || strcol(1) eq "nist" || \
             strcol(1) eq "wwvh") ? v : NaN
is(model, v) = (strcol(1) eq model) ? v : NaN
has(model) = (system(sprintf("awk -F'\t' '$1 == \"%s\"' '%s' | head -1", model, data)) ne "")

models = ""
do for [m in "clean real nist wwvh"] { if (has(m)) { models = models . " " . m } }
rows = words(models) > 2 ? 2 : 1

set terminal pngcairo size 1200,(rows * 520 + 40) font ",11"
set output out
set key below maxrows 2
set grid
set xlabel "SNR (dB): tick power over the noise power in 100 Hz"
set ylabel "share (%)"
set yrange [0:105]
set y2label "wrong frames (all seeds)"
set y2tics
stats data skip 1 using (steady($8)) nooutput
set y2range [0:(STATS_max > 0 ? 2 * STATS_max : 1)]
stats data skip 1 using (steady($2)) nooutput
set xrange [STATS_min:STATS_max]
set ytics nomirror

title(m) = m eq "clean" ? "Clean model" : m eq "real" ? "Real broadcast features" : \
           m eq "nist" ? "NIST layout, WWV" : "NIST layout, WWVH"

set multiplot layout rows,2
do for [model in models] {
    set title title(model)
    plot data skip 1 using (is(model, $2)):(100*$4) with linespoints pt 7 ps 0.5 title "ticks detected", \
         ''   skip 1 using (is(model, $2)):(100*$5) with linespoints pt 7 ps 0.5 title "seconds right", \
         ''   skip 1 using (is(model, $2)):(100*$6) with linespoints pt 7 ps 0.8 lw 2 title "minutes decoded", \
         ''   skip 1 using (is(model, $2)):8 axes x1y2 with impulses lw 3 lc rgb "#e69f00" title "wrong frames, conf 1", \
         ''   skip 1 using (is(model, $2)+0.25):9 axes x1y2 with impulses lw 3 lc rgb "#d00000" title "wrong frames, conf >= 2"
}
unset multiplot
