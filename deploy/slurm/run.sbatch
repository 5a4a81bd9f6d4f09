#!/bin/bash
# One tideload run over the allocation's tasks, then the merge of their
# results. Every task runs node SLURM_PROCID+1 of SLURM_NTASKS (node=auto);
# all start together at START, a minute after the job starts here.
#   sbatch --ntasks=3 deploy/slurm/run.sbatch SCRIPT USER [OUTDIR [KEYWORD=VALUE ...]]
# The KEYWORDs go to every node after this script's own (report=summary by
# default, so a node prints its summary, not every worker's reports; add
# report=full to have them all).
# SCRIPT, OUTDIR (default results-JOBID in the submission directory) and
# tideload itself must be at the same path on every machine of the job, on a
# shared filesystem (NFS, Lustre, a shared home): each task reads the script
# and writes its results file into OUTDIR, and the merge, on the job's first
# machine, reads them all.
# The password comes from MYSQL_PWD (exported before sbatch, which passes the
# environment on), never from the command line.
# When a task fails, the others' results are still merged, with partial=1, so
# that fleet.json names the node that is missing; the job then ends FAILED.
#SBATCH --job-name=tideload
#SBATCH --ntasks=3
set -uo pipefail
SCRIPT=${1:?script}
USER_AT=${2:?user@host:port:db}
OUTDIR=${3:-results-$SLURM_JOB_ID}
shift $(($# < 3 ? $# : 3))
DEGREE=${TIDELOAD_DEGREE:-16}
START=${TIDELOAD_START:-$(( $(date +%s) + 60 ))}
TIDELOAD=${TIDELOAD:-tideload}
mkdir -p "$OUTDIR" || exit 1
# node=auto reads SLURM_PROCID and SLURM_NTASKS; each task names its own
# results file after SLURM_PROCID (srun does not expand %t in arguments).
status=0
srun bash -c 'exec "$0" node=auto query="$1" user="$2" degree="$3" start="$4" report=summary \
  json="$5/node-$SLURM_PROCID.json" "${@:6}"' "$TIDELOAD" "$SCRIPT" "$USER_AT" "$DEGREE" "$START" "$OUTDIR" "$@" ||
  status=$?
shopt -s nullglob
nodes=("$OUTDIR"/node-*.json)
if [ ${#nodes[@]} -eq 0 ]; then
  echo "run.sbatch: no task wrote its results into $OUTDIR" >&2
  exit $((status ? status : 1))
fi
if [ "$status" -eq 0 ]; then
  "$TIDELOAD" merge "$OUTDIR/fleet.json" "${nodes[@]}" || status=$?
else
  echo "run.sbatch: a task failed (srun: exit $status); merging the results there are, with partial=1" >&2
  "$TIDELOAD" merge "$OUTDIR/fleet.json" "${nodes[@]}" partial=1
fi
exit "$status"
