#!/bin/bash
# One tideload run over the allocation's tasks, then the merge of their
# results. Every task runs node SLURM_PROCID+1 of SLURM_NTASKS (node=auto);
# all start together at START, a minute after submission here.
#   sbatch --ntasks=3 deploy/slurm/run.sbatch SCRIPT USER [OUTDIR]
# The password comes from MYSQL_PWD (exported before sbatch, which passes the
# environment on), never from the command line.
#SBATCH --job-name=tideload
#SBATCH --ntasks=3
set -euo pipefail
SCRIPT=${1:?script}
USER_AT=${2:?user@host:port:db}
OUTDIR=${3:-results-$SLURM_JOB_ID}
DEGREE=${TIDELOAD_DEGREE:-16}
START=${TIDELOAD_START:-$(( $(date +%s) + 60 ))}
TIDELOAD=${TIDELOAD:-tideload}
mkdir -p "$OUTDIR"
# node=auto reads SLURM_PROCID and SLURM_NTASKS; each task names its own
# results file after SLURM_PROCID (srun does not expand %t in arguments).
srun --overcommit bash -c 'exec "$0" node=auto query="$1" user="$2" degree="$3" start="$4" \
  json="$5/node-$SLURM_PROCID.json"' "$TIDELOAD" "$SCRIPT" "$USER_AT" "$DEGREE" "$START" "$OUTDIR"
"$TIDELOAD" merge "$OUTDIR/fleet.json" "$OUTDIR"/node-*.json
