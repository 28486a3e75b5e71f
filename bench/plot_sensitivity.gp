# Plots the table of bench/sensitivity_sweep (a TSV) as a PNG:
#   gnuplot -e "data='sensitivity.tsv'; out='docs/sensitivity.png'" bench/plot_sensitivity.gp
if (!exists("data")) data = 'sensitivity.tsv'
if (!exists("out")) out = 'sensitivity.png'

set terminal pngcairo size 1200,560 font ",11"
set output out
set datafile separator "\t"
set key below maxrows 2
set grid
set xlabel "SNR (dB): 1 kHz tick power over the noise power in 100 Hz"
set ylabel "share (%)"
set yrange [0:105]
set y2label "wrong frames (all seeds)"
set y2tics
stats data skip 1 using 8 nooutput
set y2range [0:(STATS_max > 0 ? 2 * STATS_max : 1)]
stats data skip 1 using 2 nooutput
set xrange [STATS_min:STATS_max]
set ytics nomirror

is(model, v) = (strcol(1) eq model) ? v : NaN

set multiplot layout 1,2
do for [model in "clean real"] {
    set title (model eq "clean" ? "Clean model" : "Real broadcast features")
    plot data skip 1 using (is(model, $2)):(100*$4) with linespoints pt 7 ps 0.5 title "ticks detected", \
         ''   skip 1 using (is(model, $2)):(100*$5) with linespoints pt 7 ps 0.5 title "seconds right", \
         ''   skip 1 using (is(model, $2)):(100*$6) with linespoints pt 7 ps 0.8 lw 2 title "minutes decoded", \
         ''   skip 1 using (is(model, $2)):8 axes x1y2 with impulses lw 3 lc rgb "#e69f00" title "wrong frames, conf 1", \
         ''   skip 1 using (is(model, $2)+0.25):9 axes x1y2 with impulses lw 3 lc rgb "#d00000" title "wrong frames, conf >= 2"
}
unset multiplot
