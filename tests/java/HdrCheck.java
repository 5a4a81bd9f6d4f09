// Reads the histograms of a tideload results file with the reference
// HdrHistogram implementation and prints what it sees, one line each:
//   <base64> -> total=<n> p50=<v> p90=<v> p95=<v> p99=<v> p99_9=<v> max=<v> slots=<value>:<count>,...
// The test compares these with tideload's own figures. The input is one
// base64 histogram per line on standard input (JSON parsing stays in C++).
import org.HdrHistogram.Histogram;
import org.HdrHistogram.HistogramIterationValue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.util.Base64;

public class HdrCheck {
    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty()) continue;
            byte[] bytes = Base64.getDecoder().decode(line);
            Histogram h = Histogram.decodeFromCompressedByteBuffer(ByteBuffer.wrap(bytes), 0);
            StringBuilder out = new StringBuilder();
            out.append("total=").append(h.getTotalCount());
            out.append(" p50=").append(h.getValueAtPercentile(50));
            out.append(" p90=").append(h.getValueAtPercentile(90));
            out.append(" p95=").append(h.getValueAtPercentile(95));
            out.append(" p99=").append(h.getValueAtPercentile(99));
            out.append(" p99_9=").append(h.getValueAtPercentile(99.9));
            out.append(" max=").append(h.getMaxValue());
            out.append(" highest=").append(h.getHighestTrackableValue());
            out.append(" slots=");
            boolean first = true;
            for (HistogramIterationValue v : h.recordedValues()) {
                if (!first) out.append(',');
                first = false;
                out.append(v.getValueIteratedTo()).append(':').append(v.getCountAtValueIteratedTo());
            }
            System.out.println(out);
        }
    }
}
