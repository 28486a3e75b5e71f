# The audio heard before the time decided across minutes was first right and
# trusted (the median over the runs), against the SNR, for each model:
#   gnuplot -e "data='first.tsv'; out='docs/first-trusted.png'" bench/plot_first_trusted.gp
# The TSV: model, SNR dB, first trusted (s, or "-"), runs trusted by 10 min (%).
if (!exists("data")) data = 'first.tsv'
if (!exists("out")) out = 'first-trusted.png'

set datafile separator "\t"
set datafile missing "-"
set terminal pngcairo size 900,520 font ",11"
set output out
set key top right
set grid
set xlabel "SNR (dB): tick power over the noise power in 100 Hz"
set ylabel "audio heard before the first trusted time (s, median)"
set y2label "runs trusted and right within 10 minutes (%)"
set y2range [0:105]
set y2tics
set ytics nomirror
set yrange [0:*]
is(model, v) = (strcol(1) eq model) ? v : NaN
plot data using 2:(is("nist", $3)) with linespoints lw 2 title "nist: first trusted", \
     data using 2:(is("wwvh", $3)) with linespoints lw 2 title "wwvh: first trusted", \
     data using 2:(is("nist", $4)) axes x1y2 with lines dt 2 title "nist: by 10 min", \
     data using 2:(is("wwvh", $4)) axes x1y2 with lines dt 2 title "wwvh: by 10 min"
